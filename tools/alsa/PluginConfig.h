// Reading the settings of an ALSA plugin's configuration block, shared by the
// virtual capture device and its recorder.
#pragma once

#include <alsa/asoundlib.h>
#include <sys/timerfd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dravo::plugin {

// Reads a number given as integer, real or string.
inline bool configNumber(snd_config_t* n, double& out) {
    long l = 0;
    double r = 0;
    const char* s = nullptr;
    if (snd_config_get_integer(n, &l) == 0) {
        out = static_cast<double>(l);
        return true;
    }
    if (snd_config_get_real(n, &r) == 0) {
        out = r;
        return true;
    }
    if (snd_config_get_string(n, &s) == 0) {
        char* end = nullptr;
        out = std::strtod(s, &end);
        return end != s && *end == '\0';
    }
    return false;
}

inline bool configText(snd_config_t* n, std::string& out) {
    const char* s = nullptr;
    if (snd_config_get_string(n, &s) == 0) {
        out = s;
        return true;
    }
    double v = 0;
    if (configNumber(n, v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        out = buf;
        return true;
    }
    return false;
}

// A number of the configuration within [min, max], checked before anything is
// made of it: nan, infinities and huge values are refused, not converted.
inline bool boundedNumber(snd_config_t* n, double min, double max, double& out) {
    double v = 0;
    if (!configNumber(n, v) || !std::isfinite(v) || v < min || v > max) {
        return false;
    }
    out = v;
    return true;
}

// The same for settings that are whole numbers.
inline bool boundedWhole(snd_config_t* n, double min, double max, long& out) {
    double v = 0;
    if (!boundedNumber(n, min, max, v) || v != std::floor(v)) {
        return false;
    }
    out = static_cast<long>(v);
    return true;
}

// The sample format a setting names (u8, s16, s24_3, s32, and float where
// allowFloat); SND_PCM_FORMAT_UNKNOWN for anything else.
inline snd_pcm_format_t formatNamed(const std::string& text, bool allowFloat) {
    return text == "u8"                    ? SND_PCM_FORMAT_U8
           : text == "s16"                 ? SND_PCM_FORMAT_S16_LE
           : text == "s24_3"               ? SND_PCM_FORMAT_S24_3LE
           : text == "s32"                 ? SND_PCM_FORMAT_S32_LE
           : allowFloat && text == "float" ? SND_PCM_FORMAT_FLOAT_LE
                                           : SND_PCM_FORMAT_UNKNOWN;
}

// Arms a timerfd of the monotonic clock for `due` (seconds), at once if that
// has passed; off disarms it.
inline void armTimerAt(int fd, bool on, double due) {
    itimerspec spec{};
    if (on) {
        spec.it_value.tv_sec = static_cast<time_t>(due);
        spec.it_value.tv_nsec =
            static_cast<long>((due - static_cast<double>(spec.it_value.tv_sec)) * 1e9);
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
            spec.it_value.tv_nsec = 1;
        }
    }
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace dravo::plugin
