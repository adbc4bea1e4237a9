/*
 * Gives the integration tests what they need outside the plug-in: child processes with captured
 * output, raw loopback sockets, and audio and preset files. A test usually starts a ChildProcess,
 * waits for a line of its output, looks up its listening port through /proc, connects, sends the
 * upgrade request and hands the answer to ServerFrames, which must get the bytes that came in
 * behind the HTTP header. Waits work against a steady-clock deadline fixed at the start, so nested
 * polls share one time budget. Audio files are built byte by byte, which keeps their rate, length
 * and peak exactly known.
 */
#include "TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillory::test
{
namespace
{
    using Clock = std::chrono::steady_clock;

    // Clamped at zero because poll() takes a negative timeout as "wait for ever". Fractions are
    // cut off, so 0.9 ms left counts as 0.
    int millisecondsUntil (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        return (int) std::max<long long> (0, left);
    }

    // Folds a wait status into one number as shells do: a normal exit keeps its code, a death by
    // signal becomes 128 plus the signal, so SIGKILL (9) gives 137.
    int decodeWaitStatus (int status)
    {
        if (WIFEXITED (status))
            return WEXITSTATUS (status);

        if (WIFSIGNALED (status))
            return 128 + WTERMSIG (status);

        return -1;
    }

    /** inode -> port of every listening TCP socket on the machine. */
    std::map<unsigned long, int> listeningSocketInodes()
    {
        // Keyed by inode because /proc names a process's sockets by inode only; listeningPorts()
        // joins the two. A table that can't be opened adds nothing.
        std::map<unsigned long, int> result;

        for (const auto* table : { "/proc/net/tcp", "/proc/net/tcp6" })
        {
            std::ifstream in (table);
            std::string line;
            std::getline (in, line); // column titles

            while (std::getline (in, line))
            {
                std::istringstream fields (line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
                unsigned long inode = 0;
                // The columns are split at white space, so the ones before the inode have to be
                // read even though only the local address and the state are used.
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;

                const auto colon = local.rfind (':');

                // State 0A is LISTEN. The port is the hexadecimal part behind the colon:
                // "0100007F:1F90" gives 0x1F90, which is 8080.
                if (state == "0A" && colon != std::string::npos)
                    result[inode] = (int) std::stoul (local.substr (colon + 1), nullptr, 16);
            }
        }

        return result;
    }
} // namespace

std::string bundlePath() { return QUILLORY_BUNDLE; }
std::string hostPath() { return QUILLORY_HOST; }

std::string moduleLibraryPath() { return QUILLORY_MODULE; }

//==============================================================================
ChildProcess::ChildProcess (const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment)
{
    // Close-on-exec everywhere, so that no child inherits the test's sockets and pipes
    // (a listening socket of the test's would otherwise show up as the child's).
    int fds[2];

    if (pipe2 (fds, O_CLOEXEC) != 0)
        return;

    // If fork() fails, childPid is -1: the parent branch still runs, and the checks for childPid >
    // 0 keep the other methods from signalling or waiting for a process.
    childPid = fork();

    if (childPid == 0)
    {
        // dup2() doesn't copy the close-on-exec flag, so this one descriptor survives execv()
        // while the pipe's two originals go.
        dup2 (fds[1], STDOUT_FILENO);
        close (fds[0]);
        close (fds[1]);

        for (const auto& assignment : extraEnvironment)
            putenv (const_cast<char*> (assignment.c_str()));

        // execv() wants a null-terminated array of mutable pointers. They point into args, which
        // stays alive in the child's copy of memory until the new program replaces it. There is no
        // PATH search, so args[0] has to be a path.
        std::vector<char*> argv;

        for (const auto& arg : args)
            argv.push_back (const_cast<char*> (arg.c_str()));

        argv.push_back (nullptr);
        execv (argv[0], argv.data());
        // Reached only if execv() failed. _exit() skips the static destructors and the flushing of
        // stdio buffers copied from the parent; a plain exit() here could delete the scratch
        // folder the parent still uses. 127 is the shell's code for a command that wasn't found.
        _exit (127);
    }

    // The parent has to give up its write end, or reading would never come to the end of output
    // after the child is gone.
    close (fds[1]);
    stdoutFd = fds[0];
    fcntl (stdoutFd, F_SETFL, fcntl (stdoutFd, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess()
{
    // An exit code means the child was already reaped and its process ID may belong to another
    // process by now. Otherwise it is killed and waited for, so that no running child or zombie
    // outlives the object.
    if (childPid > 0 && ! exitCode.has_value())
    {
        kill (childPid, SIGKILL);
        waitpid (childPid, nullptr, 0);
    }

    if (stdoutFd >= 0)
        close (stdoutFd);
}

// Waits up to timeoutMs and appends at most one chunk to stdoutText. True means that the stream is
// still open, not that anything arrived; false means that it has ended, and stays so on later
// calls because stdoutFd is then -1.
bool ChildProcess::readAvailable (int timeoutMs)
{
    if (stdoutFd < 0)
        return false;

    pollfd pfd { stdoutFd, POLLIN, 0 };

    if (poll (&pfd, 1, timeoutMs) <= 0)
        return true;

    char chunk[4096];
    const auto n = read (stdoutFd, chunk, sizeof (chunk));

    if (n > 0)
    {
        stdoutText.append (chunk, (size_t) n);
        return true;
    }

    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;

    close (stdoutFd); // end of output
    stdoutFd = -1;
    return false;
}

// Hands out each line once, without its newline. stdoutText keeps the whole output and only
// scannedUpTo moves on. A last line without a newline is never returned, but its text stays in
// stdoutText.
std::optional<std::string> ChildProcess::nextLine (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;

    for (;;)
    {
        // Looked up before the deadline is checked, so a line already buffered is returned even
        // with a timeout of zero.
        if (const auto end = stdoutText.find ('\n', scannedUpTo); end != std::string::npos)
        {
            auto line = stdoutText.substr (scannedUpTo, end - scannedUpTo);
            scannedUpTo = end + 1;
            return line;
        }

        if (Clock::now() >= deadline || ! readAvailable (std::min (50, millisecondsUntil (deadline))))
            return std::nullopt;
    }
}

// Compares whole lines, and uses up the ones it passes over: a later wait can't find a line that
// came before the match.
bool ChildProcess::waitForLine (const std::string& line, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;

    while (const auto next = nextLine (std::chrono::milliseconds (millisecondsUntil (deadline))))
        if (*next == line)
            return true;

    return false;
}

// Gives the exit code, or nothing if the child is still running at the deadline; it isn't killed
// then, so the call can be repeated. Once the code is known, further calls return it again.
std::optional<int> ChildProcess::waitForExit (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;

    while (! exitCode.has_value() && childPid > 0)
    {
        int status = 0;

        if (waitpid (childPid, &status, WNOHANG) == childPid)
        {
            exitCode = decodeWaitStatus (status);
            break;
        }

        if (Clock::now() >= deadline)
            return std::nullopt;

        // Output is read while waiting because a child that fills the pipe would block in its
        // write and never exit. After the end of output readAvailable() returns at once, and the
        // sleep keeps the loop from spinning.
        if (! readAvailable (std::min (5, millisecondsUntil (deadline))))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // The child may have written between the last read and its exit. One call takes at most 4096
    // bytes, so this repeats until the pipe has nothing waiting or is closed.
    while (readAvailable (0) && stdoutFd >= 0)
    {
        pollfd pfd { stdoutFd, POLLIN, 0 };

        if (poll (&pfd, 1, 0) <= 0)
            break;
    }

    return exitCode;
}

void ChildProcess::sendSignal (int signal)
{
    if (childPid > 0 && ! exitCode.has_value())
        kill (childPid, signal);
}

// Runs the host to its end. On timeout the result's exit code is -1, and the child is killed by
// its destructor on return.
HostResult runHost (const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    std::vector<std::string> all { hostPath() };
    all.insert (all.end(), args.begin(), args.end());

    ChildProcess child (all);
    HostResult result;
    result.exitCode = child.waitForExit (timeout).value_or (-1);
    result.output = child.output();
    return result;
}

//==============================================================================
std::vector<int> listeningPorts (pid_t pid)
{
    // Taken before the process's descriptors are walked, so a socket that starts to listen in
    // between shows up only on the next call.
    const auto listening = listeningSocketInodes();
    std::vector<int> ports;
    const auto fdDir = "/proc/" + std::to_string (pid) + "/fd";
    std::error_code error;

    // With the error code a process that is already gone gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator (fdDir, error))
    {
        char target[256] {};
        // readlink() writes no terminator; the zeroed buffer with one byte held back supplies it.
        // A socket's link reads like "socket:[12345]", and files and pipes don't match the
        // pattern.
        const auto n = readlink (entry.path().c_str(), target, sizeof (target) - 1);
        unsigned long inode = 0;

        if (n > 0 && std::sscanf (target, "socket:[%lu]", &inode) == 1)
            if (const auto it = listening.find (inode); it != listening.end())
                ports.push_back (it->second);
    }

    std::sort (ports.begin(), ports.end());
    return ports;
}

// The count is a minimum to wait for, not a promise: after the timeout the last look is returned,
// with however many ports it found. Callers check the size.
std::vector<int> waitForListeningPorts (pid_t pid, size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    auto ports = listeningPorts (pid);

    while (ports.size() < count && Clock::now() < deadline)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        ports = listeningPorts (pid);
    }

    return ports;
}

int connectTo (int port)
{
    const auto fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (fd < 0)
        return -1;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
    {
        close (fd);
        return -1;
    }

    return fd;
}

// Makes a real connection and drops it at once, so the listener gets to see a short-lived client.
bool canConnect (int port)
{
    const auto fd = connectTo (port);

    if (fd < 0)
        return false;

    close (fd);
    return true;
}

int listenOn (int port)
{
    const auto fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (fd < 0)
        return -1;

    const int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT, as happens
    // when a test reuses a port.
    setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || listen (fd, 4) != 0)
    {
        close (fd);
        return -1;
    }

    return fd;
}

// Returns what was received up to the end of the HTTP header, and possibly more: the server's
// first frames can arrive in the same read. On a timeout or a closed connection the answer is
// whatever came by then, and it is empty if sending failed.
std::string sendUpgradeRequest (int socket, int port)
{
    const auto request = "GET / HTTP/1.1\r\n"
                         "Host: 127.0.0.1:"
        + std::to_string (port) + "\r\n"
                                  "Upgrade: websocket\r\n"
                                  "Connection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n"
                                  "Origin: http://localhost:5173\r\n"
                                  "\r\n";

    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would end
    // the whole test program.
    if (send (socket, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t) request.size())
        return {};

    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds (3);

    while (answer.find ("\r\n\r\n") == std::string::npos && Clock::now() < deadline)
    {
        pollfd pfd { socket, POLLIN, 0 };

        if (poll (&pfd, 1, millisecondsUntil (deadline)) <= 0)
            break;

        char chunk[1024];
        const auto n = recv (socket, chunk, sizeof (chunk), 0);

        if (n <= 0)
            break;

        answer.append (chunk, (size_t) n);
    }

    return answer;
}

ServerFrames::ServerFrames (int socketFd, const std::string& upgradeAnswer) : fd (socketFd)
{
    // The bytes behind the blank line are already frame data. Dropping them would lose the first
    // messages or leave the parser in the middle of a frame.
    if (const auto end = upgradeAnswer.find ("\r\n\r\n"); end != std::string::npos)
        pending.assign (upgradeAnswer.begin() + (long) end + 4, upgradeAnswer.end());
}

// Returns the next text payload and measures the binary frames it passes on the way, so
// binaryBytes and binaryPeak only move while this is being called. Timeout, close frame and socket
// error all give an empty result. Frames behind the returned text stay in pending for the next
// call.
std::optional<std::string> ServerFrames::nextText (std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;

    for (;;)
    {
        // Whole frames first: FIN/opcode, length (7 bits, or 16 or 64 bits behind it), payload.
        while (pending.size() >= 2)
        {
            const auto opcode = pending[0] & 0x0f;
            uint64_t length = pending[1] & 0x7f;
            size_t header = 2;

            if (length >= 126)
            {
                // 126 and 127 aren't lengths but say that 2 or 8 bytes with the real one follow,
                // high byte first. For 126 and the bytes 0x01 0x2C the length is (1 << 8) | 44 =
                // 300, the header has 4 bytes and the frame 304.
                const size_t extra = length == 126 ? 2 : 8;

                if (pending.size() < 2 + extra)
                    break;

                length = 0;

                for (size_t i = 0; i < extra; ++i)
                    length = (length << 8) | pending[2 + i];

                header += extra;
            }

            // An incomplete frame stays in pending untouched and is parsed again from its start
            // once more bytes are in.
            if (pending.size() < header + length)
                break;

            const std::string payload (pending.begin() + (long) header, pending.begin() + (long) (header + length));
            pending.erase (pending.begin(), pending.begin() + (long) (header + length));

            // Opcode 8 is close, 2 binary and 1 text; frames with another opcode, such as pings,
            // are dropped without an answer.
            if (opcode == 0x8)
                return std::nullopt;

            if (opcode == 0x2)
            {
                binaryBytes += payload.size();

                for (size_t i = 0; i + 4 <= payload.size(); i += 4)
                {
                    float sample;
                    // Samples are read as 32-bit floats in the machine's byte order, copied
                    // because the payload's address needn't be aligned for a float. The peak is
                    // the highest magnitude since this object was made, over all channels.
                    std::memcpy (&sample, payload.data() + i, 4);
                    binaryPeak = std::max (binaryPeak, std::abs (sample));
                }
            }
            else if (opcode == 0x1)
                return payload;
        }

        pollfd pfd { fd, POLLIN, 0 };

        if (Clock::now() >= deadline || poll (&pfd, 1, millisecondsUntil (deadline)) <= 0)
            return std::nullopt;

        uint8_t chunk[65536];
        const auto n = recv (fd, chunk, sizeof (chunk), 0);

        if (n <= 0)
            return std::nullopt;

        pending.insert (pending.end(), chunk, chunk + n);
    }
}

//==============================================================================
std::vector<uint8_t> readFile (const std::string& path)
{
    // A file that can't be opened reads as empty, the same as one without content.
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Writes 16-bit PCM with the same sine in all channels; peak is a fraction of full scale. Zero
// seconds gives a valid header with an empty data chunk.
void writeSineWav (const std::string& path, int sampleRate, int channels, double seconds, double hz, double peak)
{
    const auto frames = (uint32_t) (seconds * sampleRate);
    const auto dataBytes = frames * (uint32_t) channels * 2;
    std::vector<uint8_t> bytes;

    // RIFF numbers are little-endian, so the low byte goes first.
    auto put = [&] (uint32_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            bytes.push_back ((uint8_t) (value >> (8 * i)));
    };

    auto putText = [&] (const char* text)
    { bytes.insert (bytes.end(), text, text + 4); };

    putText ("RIFF");
    // The RIFF size leaves out its own 8 bytes: the 44-byte header counts as 36. For 0.1 s of
    // stereo at 48000 Hz there are 4800 frames, 19200 data bytes, and this field is 19236.
    put (36 + dataBytes, 4);
    putText ("WAVE");
    putText ("fmt ");
    put (16, 4);
    put (1, 2); // PCM
    put ((uint32_t) channels, 2);
    put ((uint32_t) sampleRate, 4);
    put ((uint32_t) (sampleRate * channels * 2), 4);
    put ((uint32_t) channels * 2, 2);
    put (16, 2);
    putText ("data");
    put (dataBytes, 4);

    for (uint32_t i = 0; i < frames; ++i)
    {
        const auto value = (int16_t) std::lround (32767.0 * peak * std::sin (2.0 * M_PI * hz * i / sampleRate));

        for (int ch = 0; ch < channels; ++ch)
            put ((uint16_t) value, 2);
    }

    std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (bytes.data()), (std::streamsize) bytes.size());
}

namespace
{
    /** The test program's own scratch folder, removed when the program ends. */
    struct ScratchFolder
    {
        // The process ID in the name keeps test programs that run side by side out of each other's
        // files.
        ScratchFolder() : path (std::filesystem::temp_directory_path() / ("quillory-integration-" + std::to_string (getpid())))
        {
            std::filesystem::create_directories (path);
        }

        ~ScratchFolder()
        {
            std::error_code ignored;
            // The overload with an error code doesn't throw for a file that can't be removed,
            // which in a destructor would end the program.
            std::filesystem::remove_all (path, ignored);
        }

        const std::filesystem::path path;
    };
} // namespace

// Writes FLAC without compressing: each block stores its samples verbatim, so no encoder library
// is needed. The whole file is built in memory, with frames that are complete and checksummed
// before they are appended.
void writeSineFlac (const std::string& path, int sampleRate, int channels, double seconds, double hz, double peak)
{
    constexpr uint32_t blockSize = 4096;
    const auto frames = (uint64_t) (seconds * sampleRate);

    std::vector<uint8_t> out;

    // FLAC is big-endian, so the high byte goes first, unlike in the WAV writer. Despite the name,
    // numBytes counts whole bytes.
    auto putBits = [] (std::vector<uint8_t>& bytes, uint64_t value, int numBytes)
    {
        for (int i = numBytes - 1; i >= 0; --i)
            bytes.push_back ((uint8_t) (value >> (8 * i)));
    };

    auto crc8 = [] (const uint8_t* data, size_t size)
    {
        uint8_t crc = 0;

        for (size_t i = 0; i < size; ++i)
        {
            crc ^= data[i];

            for (int bit = 0; bit < 8; ++bit)
                crc = (uint8_t) ((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }

        return crc;
    };

    auto crc16 = [] (const uint8_t* data, size_t size)
    {
        uint16_t crc = 0;

        for (size_t i = 0; i < size; ++i)
        {
            crc ^= (uint16_t) (data[i] << 8);

            for (int bit = 0; bit < 8; ++bit)
                crc = (uint16_t) ((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        }

        return crc;
    };

    // "fLaC", then the only metadata block, STREAMINFO (34 bytes), marked as the last one.
    out.insert (out.end(), { 'f', 'L', 'a', 'C', 0x80, 0, 0, 34 });
    putBits (out, blockSize, 2);
    putBits (out, blockSize, 2);
    putBits (out, 0, 3); // frame sizes unknown
    putBits (out, 0, 3);
    // 20 bits rate, 3 bits channels - 1, 5 bits bits per sample - 1, 36 bits total samples.
    const auto packed = ((uint64_t) sampleRate << 44) | ((uint64_t) (channels - 1) << 41) | ((uint64_t) 15 << 36) | frames;
    putBits (out, packed, 8);
    out.insert (out.end(), 16, 0); // no MD5 signature

    // 0.2 s at 48000 Hz is 9600 samples: blocks of 4096, 4096 and 1408. Only the last block may be
    // shorter than the size in STREAMINFO.
    for (uint64_t first = 0, frameNumber = 0; first < frames; first += blockSize, ++frameNumber)
    {
        const auto size = (uint32_t) std::min<uint64_t> (blockSize, frames - first);
        // The one-byte frame number limits the file to 128 blocks, 524288 samples or about 10.9 s
        // at 48000 Hz; a longer file needs the multi-byte form.
        std::vector<uint8_t> frame { 0xFF, 0xF8,
                                     0x70, // block size in 16 bits at the header's end; rate from STREAMINFO
                                     (uint8_t) (((channels - 1) << 4) | (4 << 1)), // independent channels, 16 bits
                                     (uint8_t) frameNumber }; // fewer than 128 frames: one byte
        putBits (frame, size - 1, 2);
        // The CRC-8 covers the header only and so has to be added before any subframe.
        frame.push_back (crc8 (frame.data(), frame.size()));

        for (int ch = 0; ch < channels; ++ch)
        {
            frame.push_back (0x02); // verbatim subframe

            for (uint32_t i = 0; i < size; ++i)
            {
                // Time counts from the start of the file, not of the block, so the sine runs on
                // without a jump between blocks.
                const auto t = (double) (first + i) / sampleRate;
                putBits (frame, (uint16_t) (int16_t) std::lround (32767.0 * peak * std::sin (2.0 * M_PI * hz * t)), 2);
            }
        }

        // This CRC covers the whole frame, with the header and its CRC-8. 16-bit samples end on a
        // byte boundary, so no padding is needed before it.
        putBits (frame, crc16 (frame.data(), frame.size()), 2);
        out.insert (out.end(), frame.begin(), frame.end());
    }

    std::ofstream (path, std::ios::binary).write (reinterpret_cast<const char*> (out.data()), (std::streamsize) out.size());
}

std::string temporaryPath (const std::string& name)
{
    // Made on the first call and shared by later ones. The same name gives the same path again, so
    // a second file of that name replaces the first.
    static const ScratchFolder folder;
    return (folder.path / name).string();
}

std::optional<PresetFile> readPresetFile (const std::string& path)
{
    const auto bytes = readFile (path);

    // Reads a little-endian number of the given size: the bytes 0x34 0x12 give 0x1234.
    auto readInt = [&] (size_t offset, size_t size) -> std::optional<uint64_t>
    {
        if (offset + size > bytes.size())
            return std::nullopt;

        uint64_t value = 0;

        for (size_t i = 0; i < size; ++i)
            value |= (uint64_t) bytes[offset + i] << (8 * i);

        return value;
    };

    // "VST3", version (int32), class ID (32 ASCII hex digits), offset of the chunk list (int64).
    if (bytes.size() < 48 || std::memcmp (bytes.data(), "VST3", 4) != 0)
        return std::nullopt;

    PresetFile preset;
    preset.classId.assign (bytes.begin() + 8, bytes.begin() + 40);

    const auto listOffset = readInt (40, 8);

    if (! listOffset || *listOffset + 8 > bytes.size() || std::memcmp (bytes.data() + *listOffset, "List", 4) != 0)
        return std::nullopt;

    const auto count = readInt (*listOffset + 4, 4).value_or (0);

    for (uint64_t i = 0; i < count; ++i)
    {
        // Entries of 20 bytes follow the 8 bytes of "List" and count: a 4-byte ID, then offset and
        // size with 8 bytes each. With the list at 1000, the second entry is at 1028, its offset
        // at 1032 and its size at 1040.
        const auto entry = *listOffset + 8 + i * 20;
        const auto offset = readInt (entry + 4, 8);
        const auto size = readInt (entry + 12, 8);

        if (! offset || ! size || *offset + *size > bytes.size())
            return std::nullopt;

        const std::vector<uint8_t> data (bytes.begin() + (long) *offset, bytes.begin() + (long) (*offset + *size));

        // Chunks with other IDs are skipped, and a state that isn't in the list is left as
        // PresetFile starts it.
        if (std::memcmp (bytes.data() + entry, "Comp", 4) == 0)
            preset.componentState = data;
        else if (std::memcmp (bytes.data() + entry, "Cont", 4) == 0)
            preset.controllerState = data;
    }

    return preset;
}
} // namespace quillory::test
