// Reading the settings of an ALSA plugin's configuration block, shared by the
// virtual capture device and its recorder.
#pragma once

#include <alsa/asoundlib.h>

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

}  // namespace dravo::plugin
