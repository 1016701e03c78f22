// Real-time capture through PulseAudio, the way desktop machines deliver sound:
// a private pulseaudio daemon with a null sink at 22050 Hz, an LTC WAV played
// into it, and the sink's monitor captured through ALSA's pulse device.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Decoder.h"
#include "engine/TCHandler.h"
#include "engine/TCSettings.h"
#include "io/AudioReceiver.h"

// The fixture builds a private sound setup in a temporary directory and points this process's
// environment at it, so the spawned children and the ALSA capture opened here share one socket and
// configuration. Order matters: environment, daemon, socket, WAV, player, and only then the
// receiver. The test drives the decoder by hand from its own loop, first until timecode runs, then
// for a measured span.
extern char** environ;

using namespace dravo;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the child's pid, or -1 if it could not be started. The argv pointers borrow from args,
// which outlives the call.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added, so descriptor 1 must already be the log when 2 is
    // copied from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Asks politely first: 200 polls of 10 ms give the child about 2 s before SIGKILL. Either way
// waitpid reaps it. The guard matters because kill with 0 or -1 would signal a whole group of
// processes.
void stop(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// A steady clock has no meaningful zero, so only differences between two results count.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

class Pulse : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/dravo-pulse-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const std::string run = dir + "/run";
        mkdir(run.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
        std::ofstream(dir + "/asound.conf")
            << "pcm.ltcmonitor { type pulse device \"ltc.monitor\" }\n";
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + dir + "/asound.conf").c_str(),
               1);

        // Staying in the foreground keeps the daemon our direct child, so the pid held here is the
        // one to signal and wait for.
        daemon = spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--log-target=stderr", "-L", "module-null-sink sink_name=ltc rate=22050 channels=1",
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + dir + "/native"},
            dir + "/pulseaudio.log");
        ASSERT_GT(daemon, 0) << "pulseaudio could not be started";
        const auto end = Clock::now() + std::chrono::seconds(10);
        // The socket's appearance is the sign that clients can connect; a fixed sleep would be
        // slower or flaky.
        while (!exists(dir + "/native") && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(exists(dir + "/native")) << "pulseaudio did not come up; see " << dir;

        const std::string wav = dir + "/ltc.wav";
        ASSERT_EQ(std::system((std::string(DRAVO_LTCGEN_PATH) + " -d 12 -o " + wav).c_str()), 0);
        player = spawn({"paplay", "-d", "ltc", wav}, dir + "/paplay.log");
        ASSERT_GT(player, 0);
    }

    void TearDown() override {
        stop(player);
        stop(daemon);
    }

    std::string dir;
    // TearDown also runs when SetUp fails halfway; -1 makes stop() skip a child that was not
    // started.
    pid_t daemon = -1;
    pid_t player = -1;
};

}  // namespace

TEST_F(Pulse, ContinuousTimecodeInRealTime) {
    theSettings = TCSettings();
    theSettings.destPort = 5000;
    AudioReceiver rx("ltcmonitor", 22050);
    Decoder pump;
    TCHandler tracker;
    pump.start(rx, theSettings, tracker);

    // Wait for the timecode to start, then watch it for 5 s.
    const auto startBy = Clock::now() + std::chrono::seconds(5);
    testing::internal::CaptureStdout();
    while (!tracker.running && Clock::now() < startBy) {
        pump.maintain(nowMs());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(tracker.running) << "no timecode through PulseAudio";

    // Counted from after the start, so the time taken to find the code does not reduce the frame
    // total.
    const int32_t firstFrame = tracker.lastAccepted;
    int stops = 0;
    int64_t lastData = nowMs();
    int64_t largestGap = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        const int64_t before = pump.samplePosition();
        const int64_t now = nowMs();
        pump.maintain(now);
        // A moved position means this pass read samples. With data at 1000 ms and next at 1030 ms,
        // the gap is 30.
        if (pump.samplePosition() != before) {
            largestGap = std::max(largestGap, now - lastData);
            lastData = now;
        }
        if (!tracker.running) {
            ++stops;
        }
        // The service's own pace while decoding: one pass every 5 ms at most.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    pump.stop();
    EXPECT_EQ(stops, 0);
    EXPECT_LE(largestGap, 50) << "ms between non-empty reads";
    // The allowance of 10 frames is 400 ms at 25 fps.
    EXPECT_GE(tracker.lastAccepted - firstFrame, 115) << "about 125 frames in 5 s at 25 fps";
    EXPECT_EQ(printed.find("Non contiguos"), std::string::npos) << printed;
}
