#pragma once

// The channel to the host application: commands arrive on standard input,
// messages leave on standard output.
//
// Standard input is read through one BufferedReader (4096-byte buffer) that
// start-up creates and later hands to the IPC reader, so bytes read ahead of
// the configuration line are never lost. Reading blocks; it runs on a thread
// of its own, never on the event loop.
//
// Every write to standard output happens under `outputMu`, one whole message
// (for binary video: header line and payload) at a time, so messages from
// different tasks never interleave. Write errors are ignored: when the host
// application stops reading, messages are lost and the transport carries on.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/async/error.h"
#include "transport/protocol/wire.h"

namespace kv::transport {

// The one record of the channel, in both directions. Output keys follow the
// declaration order; zero, empty, false and absent values are left out.
struct Message {
  std::uint64_t ID = 0;
  std::string Kind;
  std::string Data;
  std::int64_t Size = 0;
  std::string State;
  std::string Transport;
  bool ViewLease = false;
  std::int64_t Candidates = 0;
  std::optional<double> RoundTripMs;
  bool PeerAlive = false;
  std::string Phase;
  std::string PhaseState;
  std::optional<double> PhaseMs;
  std::string Reason;
};

// Compact JSON of `m` followed by a line feed.
std::string serializeMessage(const Message& m);

// ---- Input ----

// A buffered reader over a file descriptor: blocking (takeLineChunk,
// readFull), or driven by a caller that does the reads itself and only asks
// for what is already buffered (tryTakeLineChunk, room/commit, takeBuffered).
//
// The buffer holds 4096 bytes, so that little is read ahead of a binary
// payload (which is read straight into the caller's memory). Once a line
// overflows it (a base64 video command is 175 KB), it grows to 256 KiB for
// good, so that long lines cost a few reads instead of dozens.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kLongLineBufferSize = 256 * 1024;

  explicit BufferedReader(int fd) : fd_(fd), buffer_(kBufferSize) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  int fd() const { return fd_; }

  // The buffered bytes up to and including the next line feed, or the whole
  // buffer when no line feed is in it; refills when the buffer is empty.
  // `full` tells whether the buffer was full without a line feed. An error
  // (end of input included) comes with whatever was buffered before it.
  Error takeLineChunk(std::string_view* chunk, bool* full);
  // Exactly `out.size()` bytes, from the buffer first.
  Error readFull(char* out, std::size_t size);

  // The chunk takeLineChunk would give from what is buffered now; false when
  // more must be read first. The chunk stays valid until the next call.
  bool tryTakeLineChunk(std::string_view* chunk, bool* full);
  // Everything buffered, for a caller whose input ended.
  std::string_view takeAll();
  // Where the next read goes (never empty while a line is incomplete), and
  // how many bytes it put there.
  char* room(std::size_t* size);
  void commit(std::size_t bytes) { end_ += bytes; }
  // Moves up to `size` buffered bytes to `out`; returns how many.
  std::size_t takeBuffered(char* out, std::size_t size);

 private:
  Error fill();

  int fd_;
  std::vector<char> buffer_;
  bool grow_ = false;  // a line overflowed the buffer: grow at the next read
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
};

// Limits of the channel.
inline constexpr std::size_t kConfigLineMax = 8192;
inline constexpr std::size_t kBinaryHeaderMax = 8192;
inline constexpr std::size_t kJsonLineMax = 1572864;
inline constexpr std::size_t kDataPayloadMax = 4096;
inline constexpr std::size_t kVideoPayloadMax = 131072;
inline constexpr std::uint64_t kViewLeaseIdMax = (std::uint64_t{1} << 53) - 1;

// One line, line feed included, of at most `max` bytes (line feed counted).
// Longer: "IPC header too large" (the rest of the line stays unread). End of
// input before a line feed, or a read error: that error and no line.
Error ipcLine(BufferedReader& reader, std::size_t max, std::string* line);

// One step of ipcLine for a caller that reads by itself: adds `chunk` (with
// the read error that came with it, if any) to `line`. True when the line is
// done, `*result` then telling how.
bool addLineChunk(std::string* line, std::size_t max, std::string_view chunk, bool full, const Error& err,
                  Error* result);

struct IpcCommand {
  Message command;
  // The decoded payload of "data" and "video", placed behind room for the
  // packet header (kPacketHeadroom bytes) so that it can go to the peer as it
  // lies (Secure::sendFrame). Empty for "view-lease".
  FrameBuffer packet;
  std::string_view payload() const;
};

// Reads and checks one command. Errors: the reader's own, or one of
// "IPC header too large", "invalid IPC command", "invalid IPC video role",
// "invalid view lease IPC", "invalid IPC video size",
// "invalid IPC payload size", "invalid IPC payload".
Error readIPC(BufferedReader& reader, bool binaryIPC, bool host, IpcCommand* out);

// The line limit of readIPC.
inline std::size_t ipcLineMax(bool binaryIPC) { return binaryIPC ? kBinaryHeaderMax : kJsonLineMax; }
// The checks of readIPC on a command line already read. For a binary video
// command the packet is made and `*payload` tells how many bytes to read
// into it after its headroom; zero otherwise.
Error parseIPC(std::string_view line, bool binaryIPC, bool host, IpcCommand* out, std::size_t* payload);
// What an input that ended (or failed) with `err` after `done` of a
// payload's bytes means.
inline Error payloadReadError(const Error& err, std::size_t done) {
  return done > 0 && isEndOfStream(err) ? errUnexpectedEof : err;
}

// ---- Output ----

extern std::mutex outputMu;

// Where messages go; standard output unless a test or benchmark redirects it.
void setOutputFd(int fd);

// Gives the pipes to and from the host application (standard input and the
// output descriptor) room for several video packets: the system's default
// of 64 KiB holds less than one, so each packet would otherwise cost several
// wake-ups on both sides, and a viewer application that is a moment late in
// reading would hold up the event loop writing to it. Descriptors that are
// not pipes, and sizes the system refuses, are left as they are.
inline constexpr int kIpcPipeCapacity = 1 << 20;
void widenIpcPipes(int inputFd);

// Writes one message. Safe from any thread.
void emit(const Message& m);
// Writes one received video packet: with binaryIPC the line
// {"kind":"video","size":N} followed by the N raw bytes, otherwise
// {"kind":"video","data":"<base64>"}. Safe from any thread.
void emitVideo(std::string_view payload, bool binaryIPC);

}  // namespace kv::transport
