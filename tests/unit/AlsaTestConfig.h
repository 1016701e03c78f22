// Points ALSA at a configuration written for the test process: the system's own
// plus the virtual LTC devices the tests open. Must run before any ALSA call.
#ifndef DRAVO_ALSA_BASE
#define DRAVO_ALSA_BASE "/usr/share/alsa/alsa.conf"
#endif
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace dravo::test {

inline std::string writeAlsaTestConfig(const std::string& devices) {
    char dir[] = "/tmp/dravo-alsa-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return {};
    }
    const std::string path = std::string(dir) + "/asound.conf";
    std::ofstream out(path);
    out << "pcm_type.dravoltc { lib \"" << DRAVO_PLUGIN_PATH << "\" }\n" << devices;
    out.close();
    setenv("ALSA_CONFIG_PATH", (std::string(DRAVO_ALSA_BASE) + ":" + path).c_str(), 1);
    return path;
}

}  // namespace dravo::test
