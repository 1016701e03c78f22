// The virtual device's playback side: a sound card's output that keeps what
// is played. Its hardware pointer follows the monotonic clock at the rate (times
// a pace), a period at a time, so a player blocks, is woken and underruns as on
// a card; every sample played goes to a file, with the moment it played.
//
//   pcm.out {
//       type dravoltc
//       record "/path/out.s16"  # one channel, signed 16-bit little-endian, as played
//       # record_channel 1      # the channel kept (from 1)
//       # pace 1, period 0, rate 0, format s16, channels 2: as on the capture side
//   }
//
// Beside the file, "/path/out.s16.times" gets a line at each start,
// "run SECONDS INDEX": the CLOCK_MONOTONIC time at which sample INDEX of the
// file played; the samples after it follow at the rate (times the pace) until
// the next line. An underrun adds "xrun SECONDS INDEX".
#pragma once

#include <alsa/asoundlib.h>

namespace dravo::plugin {

int openRecorder(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream,
                 int mode);

}  // namespace dravo::plugin
