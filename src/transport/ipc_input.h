#pragma once

// Commands from the host application on standard input, read and checked.
//
// Standard input is read through one BufferedReader (4096-byte buffer) that
// start-up creates and later hands to the IPC reader task (ipc_reader.h), so
// bytes read ahead of the configuration line are never lost. The reader can
// block on the descriptor itself (a thread of its own reading a file or a
// terminal) or leave the reads to a caller that waits on the event loop.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/async/error.h"
#include "transport/ipc_message.h"
#include "transport/protocol/wire.h"

namespace kv::transport {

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

// One line, line feed included, of at most `max` bytes (line feed counted).
// Longer: "IPC header too large" (the rest of the line stays unread). End of
// input before a line feed, or a read error: that error and no line.
Error ipcLine(BufferedReader& reader, std::size_t max, std::string* line);

// One step of ipcLine for a caller that reads by itself: adds `chunk` (with
// the read error that came with it, if any) to `line`. True when the line is
// done, `*result` then telling how.
bool addLineChunk(std::string* line, std::size_t max, std::string_view chunk, bool full, const Error& err,
                  Error* result);

// The kinds of command the host application sends.
enum class CommandKind { Data, Video, ViewLease };

struct IpcCommand {
  CommandKind kind = CommandKind::Data;
  // The command as read; its Kind is the text `kind` was decoded from.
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

}  // namespace kv::transport
