// The pace of the frames offered to the checks (taken or not): where the one
// offered last ends, and where the next one will, so that the service can
// wake when it is due.
//
// A frame's length is whole samples only on average at some rates (918.75 at
// 24 fps at 22050 Hz), and libltc places some ends a few samples early, never
// late: so the pace is taken over the last frames that follow each other, and
// the next end from the latest of what the last few ends predict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dravo {

class Pace {
  public:
    // Nothing offered yet.
    void reset() { any_ = false; }
    // A frame offered: its end, number and length.
    void note(int64_t end, int32_t number, int32_t length);
    // The length of the frame offered last, where another reading of its
    // place was taken.
    void setLength(int32_t length) { lastLength_ = length; }

    bool any() const { return any_; }
    int64_t lastEnd() const { return lastEnd_; }
    int32_t lastNumber() const { return lastNumber_; }
    // Where the next frame ends, and how far apart the frames end (samples);
    // -1 before any.
    int64_t expectedEnd() const;
    int64_t expectedLength() const;

  private:
    static constexpr std::size_t kFrames = 16;
    bool any_ = false;
    int64_t lastEnd_ = 0;
    int32_t lastNumber_ = 0;
    int32_t lastLength_ = 0;
    // The ends of the last frames offered that follow each other, newest last.
    std::array<int64_t, kFrames> ends_{};
    std::size_t count_ = 0;
};

}  // namespace dravo
