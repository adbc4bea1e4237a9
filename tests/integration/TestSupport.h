#pragma once

// Helpers shared by the integration tests: the paths of the built artefacts, a child
// process with its standard output, the bridge's ports, and the VST3 preset file.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillory::test
{
constexpr int firstBridgePort = 47231;
constexpr int numBridgePorts = 5;

std::string bundlePath();
std::string hostPath();
std::string moduleLibraryPath(); // the shared object inside the bundle

//==============================================================================
/** A program started with fork/exec; its standard output is collected through a pipe. */
class ChildProcess
{
public:
    ChildProcess (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {});
    ~ChildProcess(); // kills the child if it still runs

    ChildProcess (const ChildProcess&) = delete;
    ChildProcess& operator= (const ChildProcess&) = delete;

    pid_t pid() const { return childPid; }

    /** The next whole line of output; nothing on timeout or at the end of the output. */
    std::optional<std::string> nextLine (std::chrono::milliseconds timeout);

    /** Reads output until a line equal to `line` arrived; false on timeout or exit. */
    bool waitForLine (const std::string& line, std::chrono::milliseconds timeout);

    /** Waits for the child to end; the exit code, or nothing on timeout. A child ended
        by a signal gives 128 + the signal's number. */
    std::optional<int> waitForExit (std::chrono::milliseconds timeout);

    void sendSignal (int signal);

    /** Everything read from its standard output so far (waitForExit reads the rest). */
    const std::string& output() const { return stdoutText; }

private:
    bool readAvailable (int timeoutMs);

    pid_t childPid = -1;
    int stdoutFd = -1;
    std::string stdoutText;
    size_t scannedUpTo = 0;
    std::optional<int> exitCode;
};

/** Runs quillory-host with the given arguments to its end. */
struct HostResult
{
    int exitCode = -1;
    std::string output;
};

HostResult runHost (const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds (60));

//==============================================================================
/** The TCP ports on which a process listens, found through /proc. */
std::vector<int> listeningPorts (pid_t pid);

/** Waits until the process listens on at least `count` TCP ports (the plug-in's server
    thread opens its port a little after the plug-in was created) and returns them. */
std::vector<int> waitForListeningPorts (pid_t pid, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds (5));

/** True when something accepts a TCP connection on 127.0.0.1:port. */
bool canConnect (int port);

/** A TCP socket connected to 127.0.0.1:port, or -1. */
int connectTo (int port);

/** A socket that listens on 127.0.0.1:port (the address reused as servers do), or -1. */
int listenOn (int port);

/** Sends a WebSocket upgrade request from an allowed page and reads the server's answer
    up to the end of its header (or until timeout). What was read may go on beyond the
    header: the first frames can arrive together with it. */
std::string sendUpgradeRequest (int socket, int port);

/** Reads the server's side of a WebSocket connection (unmasked frames): hands out the
    text messages and counts the bytes of the binary ones. */
class ServerFrames
{
public:
    /** upgradeAnswer: what sendUpgradeRequest read; the bytes behind its header are frames. */
    ServerFrames (int socketFd, const std::string& upgradeAnswer);

    /** The next text message; nothing on timeout, a close frame or the end of the connection. */
    std::optional<std::string> nextText (std::chrono::milliseconds timeout);

    size_t binaryBytes = 0;
    float binaryPeak = 0.0f; // the largest magnitude of the audio's 32-bit floats

private:
    int fd;
    std::vector<uint8_t> pending;
};

//==============================================================================
/** A VST3 preset file (.vstpreset): header with the class ID and a list of chunks. */
struct PresetFile
{
    std::string classId;
    std::vector<uint8_t> componentState; // chunk "Comp"
    std::vector<uint8_t> controllerState; // chunk "Cont"
};

std::optional<PresetFile> readPresetFile (const std::string& path);

std::vector<uint8_t> readFile (const std::string& path);

/** Writes a 16-bit file holding a sine of the given peak level: PCM WAV, or FLAC with
    verbatim (uncompressed) subframes. */
void writeSineWav (const std::string& path, int sampleRate, int channels, double seconds, double hz, double peak);
void writeSineFlac (const std::string& path, int sampleRate, int channels, double seconds, double hz, double peak);
std::string temporaryPath (const std::string& name);
} // namespace quillory::test
