/*
 * Turns bytes from a file descriptor into checked commands. The reader keeps unread bytes between
 * start_ and end_ and hands out line chunks, which ipcLine joins into one bounded line; parseIPC
 * then decodes that line and checks it by kind. Text payloads are base64 inside the line, while
 * binary video bytes follow it in the stream, so readIPC must fetch them with readFull before
 * another line is read. Both forms land behind kPacketHeadroom bytes in the packet.
 */
#include "transport/ipc_input.h"

#include <boost/asio/error.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base64.h"
#include "common/json.h"
#include "transport/protocol/secure.h"
#include "transport/protocol/view_lease.h"

namespace kv::transport {

namespace {

Error endOfInput() { return Error::fromCode(boost::asio::error::eof); }

Error systemError(int code) {
  return Error::fromCode(boost::system::error_code(code, boost::system::system_category()));
}

// One read(2), retried on interruption. Zero bytes means end of input.
Error readSome(int fd, char* out, std::size_t size, std::size_t* got) {
  for (;;) {
    ssize_t n = ::read(fd, out, size);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return {};
    }
    // A zero size would also give zero bytes, so callers must offer room for at least one byte.
    if (n == 0) return endOfInput();
    if (errno != EINTR) return systemError(errno);
  }
}

}  // namespace

// ---- Reader ----

char* BufferedReader::room(std::size_t* size) {
  // Moving the unread bytes to the front invalidates chunks handed out earlier. scanned_ stays
  // right because it counts from start_.
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (grow_) {
    buffer_.resize(kLongLineBufferSize);
    grow_ = false;
  }
  *size = buffer_.size() - end_;
  return buffer_.data() + end_;
}

Error BufferedReader::fill() {
  std::size_t size = 0;
  char* into = room(&size);
  std::size_t got = 0;
  if (Error err = readSome(fd_, into, size, &got)) return err;
  commit(got);
  return {};
}

bool BufferedReader::tryTakeLineChunk(std::string_view* chunk, bool* full) {
  *full = false;
  const char* buffer = buffer_.data();
  // Skips what earlier calls searched: with 3000 bytes scanned and 1000 more committed, just the
  // new 1000 are looked at.
  const void* feed = std::memchr(buffer + start_ + scanned_, '\n', end_ - start_ - scanned_);
  if (feed != nullptr) {
    std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer) + 1;
    *chunk = std::string_view(buffer + start_, stop - start_);
    start_ = stop;
    scanned_ = 0;
    return true;
  }
  // This needs start_ to be 0. With start_ 100 and end_ 4096 there are 3996 bytes, so more input
  // is asked for and room() frees the 100.
  if (end_ - start_ == buffer_.size()) {
    *chunk = std::string_view(buffer + start_, buffer_.size());
    *full = true;
    start_ = end_ = scanned_ = 0;
    // Not now: `chunk` points into the buffer until the caller took it.
    grow_ = buffer_.size() < kLongLineBufferSize;
    return true;
  }
  scanned_ = end_ - start_;
  return false;
}

std::string_view BufferedReader::takeAll() {
  std::string_view all(buffer_.data() + start_, end_ - start_);
  // Resetting the indexes leaves the bytes in place, so the returned view holds until the next
  // read.
  start_ = end_ = scanned_ = 0;
  return all;
}

std::size_t BufferedReader::takeBuffered(char* out, std::size_t size) {
  std::size_t buffered = std::min(size, end_ - start_);
  std::memcpy(out, buffer_.data() + start_, buffered);
  start_ += buffered;
  // The count was relative to the old start_, so the next line search begins afresh.
  scanned_ = 0;
  return buffered;
}

Error BufferedReader::takeLineChunk(std::string_view* chunk, bool* full) {
  while (!tryTakeLineChunk(chunk, full)) {
    if (Error err = fill()) {
      *chunk = takeAll();
      return err;
    }
  }
  return {};
}

Error BufferedReader::readFull(char* out, std::size_t size) {
  std::size_t done = takeBuffered(out, size);
  // The rest goes straight into the caller's memory, without the buffer.
  while (done < size) {
    std::size_t got = 0;
    // Buffered bytes count in done: input ending after 10 of 100 bytes gives errUnexpectedEof,
    // while ending before the first keeps the plain end of input.
    if (Error err = readSome(fd_, out + done, size - done, &got)) return payloadReadError(err, done);
    done += got;
  }
  return {};
}

bool addLineChunk(std::string* line, std::size_t max, std::string_view chunk, bool full, const Error& err,
                  Error* result) {
  // Checked before appending, so the line stays within max, and before err, so an overlong rest
  // reports the size error. With max 8192, 4096 bytes held and a chunk of 4097 are refused.
  if (line->size() + chunk.size() > max) {
    line->clear();
    *result = Error::make("IPC header too large");
    return true;
  }
  line->append(chunk);
  if (full) return false;
  if (err) line->clear();
  *result = err;
  return true;
}

Error ipcLine(BufferedReader& reader, std::size_t max, std::string* line) {
  line->clear();
  for (;;) {
    std::string_view chunk;
    bool full = false;
    Error err = reader.takeLineChunk(&chunk, &full);
    Error result;
    if (addLineChunk(line, max, chunk, full, err, &result)) return result;
  }
}

// ---- Commands ----

namespace {

Error invalid(const char* text) { return Error::make(text); }

Status decodeMessage(std::string_view line, Message* m) {
  json::Fields fields;
  fields.uint64("id", &m->ID)
      .text("kind", &m->Kind)
      .text("data", &m->Data)
      .int64("size", &m->Size)
      .text("state", &m->State)
      .text("transport", &m->Transport)
      .boolean("viewLease", &m->ViewLease)
      .int64("candidates", &m->Candidates)
      .optionalNumber("roundTripMs", &m->RoundTripMs)
      .boolean("peerAlive", &m->PeerAlive)
      .text("phase", &m->Phase)
      .text("phaseState", &m->PhaseState)
      .optionalNumber("phaseMs", &m->PhaseMs)
      .text("reason", &m->Reason);
  return fields.decodeText(line);
}

// Base64 payload of a "data" or non-binary "video" command, decoded
// straight into its packet buffer.
Error decodePayload(std::string_view text, std::size_t limit, FrameBuffer* packet) {
  if (text.size() > base64::encodedLength(limit)) return invalid("invalid IPC payload size");
  const std::size_t size = base64::decodedLength(text);
  // Padded base64 of 4096 bytes takes 5464 characters, but so does that of 4098, so the text
  // length alone cannot enforce the limit.
  if (size > limit) return invalid("invalid IPC payload");
  FrameBuffer decoded(kPacketHeadroom + size);
  if (!base64::decodeTo(text, reinterpret_cast<char*>(decoded.data() + kPacketHeadroom))) {
    return invalid("invalid IPC payload");
  }
  *packet = std::move(decoded);
  return {};
}

}  // namespace

std::string_view IpcCommand::payload() const {
  // Also covers the empty packet of a view-lease, where the subtraction below would wrap around.
  if (packet.size() <= kPacketHeadroom) return {};
  return {reinterpret_cast<const char*>(packet.data() + kPacketHeadroom), packet.size() - kPacketHeadroom};
}

Error parseIPC(std::string_view line, bool binaryIPC, bool host, IpcCommand* out, std::size_t* payload) {
  *payload = 0;
  Message& m = out->command;
  if (!decodeMessage(line, &m).ok()) {
    m = Message{};
    return invalid("invalid IPC command");
  }
  if (m.Kind == "view-lease") {
    out->kind = CommandKind::ViewLease;
    if (m.ID >= 1 && m.ID <= kViewLeaseIdMax && m.Data.empty() && m.Size == 0) return {};
    return invalid("invalid view lease IPC");
  }
  if (m.Kind == "video") {
    out->kind = CommandKind::Video;
    if (!host || m.ID == 0) return invalid("invalid IPC video role");
    if (binaryIPC) {
      // Size is signed and comes from the input, so its range is checked before the cast; a
      // negative value would otherwise ask for a huge buffer.
      if (m.Size < 1 || m.Size > static_cast<std::int64_t>(kVideoPayloadMax) || !m.Data.empty()) {
        return invalid("invalid IPC video size");
      }
      *payload = static_cast<std::size_t>(m.Size);
      out->packet = FrameBuffer(kPacketHeadroom + *payload);
      return {};
    }
    if (m.Size == 0) return decodePayload(m.Data, kVideoPayloadMax, &out->packet);
    return invalid("invalid IPC command");
  }
  if (m.Kind == "data" && m.Size == 0) {
    out->kind = CommandKind::Data;
    return decodePayload(m.Data, kDataPayloadMax, &out->packet);
  }
  return invalid("invalid IPC command");
}

Error readIPC(BufferedReader& reader, bool binaryIPC, bool host, IpcCommand* out) {
  *out = IpcCommand{};
  // Kept between calls: a base64 video line is 175 KB, and growing a fresh
  // string to that size would copy it several times over.
  thread_local std::string line;
  if (Error err = ipcLine(reader, ipcLineMax(binaryIPC), &line)) return err;
  std::size_t payload = 0;
  if (Error err = parseIPC(line, binaryIPC, host, out, &payload)) return err;
  // A binary video size is at least 1, so zero means that no bytes follow the line.
  if (payload == 0) return {};
  if (Error err = reader.readFull(reinterpret_cast<char*>(out->packet.data() + kPacketHeadroom), payload)) {
    // Drops the partly filled packet; the command keeps its decoded fields.
    out->packet = {};
    return err;
  }
  return {};
}

}  // namespace kv::transport
