// Walks the command line from the first argument after the program name.
#pragma once

#include <cstdint>
#include <string>

namespace dravo {

class ArgsIter {
  public:
    ArgsIter(int argc, char** argv) : count(argc), args(argv) {}

    bool hasNext() const { return index < count; }
    // Throws std::runtime_error("No more arguments") past the end.
    std::string next();

    int32_t count;
    char** args;
    int32_t index = 1;
};

}  // namespace dravo
