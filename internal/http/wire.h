// The HTTP/1.1 wire format as the transport writes and checks it, included only by the files of
// package http: the head of a reply (status line, the handler's fields, Date, framing fields and
// chunks) and the checks of a request header that the parser accepted. Plain text in, plain text
// out: the transport takes what it needs from the parser and the socket.
//
// Thread-safety: every function may be called from any thread; HTTPDate keeps its text per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tp::http {

class Header;

namespace wire {

// ---- Reply heads ----

// "Mon, 02 Jan 2006 15:04:05 GMT", cached per second and thread.
const std::string& HTTPDate();

// The reason phrase of a status ("OK", "Not Found"); "" for a status without one.
std::string_view ReasonPhrase(int status);

// Appends "HTTP/1.1 200 OK\r\n" and the like to out; a status without a reason phrase reads
// "HTTP/1.1 799 status code 799".
void AppendStatusLine(std::string& out, bool http10, int status);
std::string StatusLine(bool http10, int status);

// What the handler's own fields say about the framing of its reply.
struct HeadFields {
  std::optional<uint64_t> contentLength;  // the last Content-Length of digits only
  bool close = false;                     // a Connection field that names "close"
};
// Appends the status line and the handler's fields h to out, then "Date" unless h has one. A field
// whose name is no token is dropped; Content-Length, Transfer-Encoding and Connection are left to
// the transport, which frames the reply, and only what they say is returned; a line break in a
// value becomes a blank, so that it never starts a field of its own.
HeadFields AppendHead(std::string& out, bool http10, int status, const Header& h);

// Appends the field "Content-Length: n" to out.
void AppendContentLength(std::string& out, uint64_t n);

// Appends data to out as one chunk of a chunked body; nothing for no data (an empty chunk would end
// the body).
void AppendChunk(std::string& out, std::string_view data);

// Whether a reply of this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

// ---- Request header checks ----

// Whether a request target is one the server can route: an origin-form path with well-formed
// escapes, "*", or an absolute address.
bool ValidTarget(std::string_view t);

// What is wrong with a request header the parser accepted, or nullptr: its target, or its number of
// Host fields (one; none only in HTTP/1.0). version is 10 or 11.
const char* Malformed(std::string_view target, size_t hostFields, unsigned version);

// Whether a request header continues a field on the next line (obsolete line folding). Such a
// request is refused: the parser would join the lines, where a proxy in front may read them
// otherwise ("Transfer-Encoding:" folded onto " chunked"), and the two would disagree on where
// the request ends.
bool Folded(std::string_view head);

// The framing fields of a request header: how many of each and the first one's value.
struct Framing {
  unsigned version = 11;  // 10 or 11
  size_t transferEncodings = 0;
  std::string_view transferEncoding;
  size_t contentLengths = 0;
  std::string_view contentLength;
};
// What the framing fields make of a request: 0 when fine, else the status of the refusal (and
// why). Stricter than the parser: one transfer coding, "chunked", and only in HTTP/1.1; one
// Content-Length with one value, and never beside Transfer-Encoding.
int FramingRefusal(const Framing& f, const char*& why);

// The request line that bytes begin with ("POST /a%20b?x HTTP/1.1"), when it came whole and names
// a method and a target the server can route: the method, the target as sent and its decoded path.
// It tells where a request went whose header was refused before it could be parsed (too large,
// malformed), so that the refusal can speak that place's language.
struct RequestLine {
  std::string method, target, path;
};
std::optional<RequestLine> RequestLineOf(std::string_view bytes);

}  // namespace wire
}  // namespace tp::http
