/*
 * Hands out the command-line arguments one by one, as string copies.
 */
#include "ArgsIter.h"

#include <stdexcept>

namespace dravo {

std::string ArgsIter::next() {
    if (!hasNext()) {
        throw std::runtime_error("No more arguments");
    }
    return std::string(args[index++]);
}

}  // namespace dravo
