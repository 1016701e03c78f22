/*
 * Hands the command line to runService; exits with 0 when it returns.
 */
#include "Main.h"

int main(int argc, char** argv) {
    dravo::runService(argc, argv);
}
