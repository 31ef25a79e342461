/*
 * Turns object operations into signed HTTP requests. The S3Client methods choose the verb, key,
 * payload hash and limits; perform sets up a fresh curl handle and runs it, while the callbacks
 * move bytes between curl and a Source or Sink. A transfer that did not complete is told in
 * Answer.error and a refusal by the service only in Answer.status, so the methods check the error
 * first and the status second. list_keys alone may send several requests, following continuation
 * tokens from page to page.
 */
#include "outside/s3_client.h"

#include "outside/curl_library.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace vantorell {
namespace {

// The hash of an empty payload, for requests without a body.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An answer's text (an error, a listing page) is small; a longer one is not trusted.
constexpr std::uint64_t kMaxAnswerText = 1 << 20;

// Keys are written into the path with every byte outside S3's unreserved set escaped.
std::string escape_key(std::string_view key) {
  // Signature V4 wants upper-case digits: a space (0x20) becomes %20, and the two UTF-8 bytes of é
  // become %C3%A9. A slash is kept, so the key keeps its path shape.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : key) {
    // char may be signed; without the cast a byte of 0x80 or more could give a negative index into
    // kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Where a response body goes: a file, or text; bounded either way.
struct Sink {
  // Below 0 the body is collected in text; otherwise it is written to this descriptor and text
  // stays empty.
  int fd = -1;
  std::string text;
  std::uint64_t received = 0;
  std::uint64_t limit = kMaxAnswerText;
  bool too_long = false;
  bool write_failed = false;
};

// libcurl delivers the body in pieces and takes a return other than the piece's size as a failure,
// so 0 stops the transfer; the flags tell perform why. The limit is checked before a piece is
// stored: with a limit of 10 and 8 bytes received, a piece of 3 is refused whole and the earlier 8
// stay where they went.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->received + n > sink->limit) {
    sink->too_long = true;
    return 0;  // ends the transfer
  }
  sink->received += n;
  if (sink->fd < 0) {
    sink->text.append(data, n);
    return n;
  }
  for (std::size_t done = 0; done < n;) {
    // write may take fewer bytes than it was given, so the loop goes on from done until the piece
    // is out.
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// An upload's body: read from fd when that is 0 or more, else taken from the front of text. text
// is only a view, so the string behind it must outlive the request.
struct Source {
  int fd = -1;
  std::string_view text;
};

// Fills curl's buffer with the next bytes of the body; 0 tells curl that the body has ended. A
// failed read therefore returns the abort code, because 0 would look like a normal end of file.
std::size_t on_upload(char* data, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  const std::size_t room = size * count;
  if (source->fd < 0) {
    const std::size_t n = std::min(room, source->text.size());
    std::memcpy(data, source->text.data(), n);
    // The view shrinks as it is sent: with room for 16 bytes and a text of 20, the calls give 16,
    // then 4, then 0.
    source->text.remove_prefix(n);
    return n;
  }
  for (;;) {
    const ssize_t n = ::read(source->fd, data, room);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

struct Answer {
  long status = 0;
  std::string error;                 // a transfer that did not complete
  std::int64_t content_length = -1;  // as the answer's head gave it
};

// The 32-byte digest becomes 64 lower-case digits, the form x-amz-content-sha256 takes.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// The text between <tag> and </tag> after `from`; nothing when absent.
std::optional<std::string> element(std::string_view xml, std::string_view tag, std::size_t& from) {
  // The brackets are part of the match, so Key does not stop at KeyCount; a tag written with
  // attributes is not found.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = xml.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  // Moving past the closing tag lets repeated calls walk through successive elements; when nothing
  // is found, from is left as it was.
  from = end + close.size();
  std::string text(xml.substr(start + open.size(), end - start - open.size()));
  // Keys come back XML-escaped.
  for (const auto& [entity, c] :
       {std::pair{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}) {
    for (std::size_t at; (at = text.find(entity)) != std::string::npos;) {
      text.replace(at, std::strlen(entity), 1, c);
    }
  }
  return text;
}

// What the service said of a refused request: its code and message, else the status.
std::string refusal(const std::string& what, long status, const std::string& body) {
  std::size_t from = 0;
  const std::optional<std::string> code = element(body, "Code", from);
  // The second search starts at the top again, so Code and Message may come in either order.
  from = 0;
  const std::optional<std::string> message = element(body, "Message", from);
  // Gives, for example, "PUT a/b: HTTP 403 AccessDenied: Access Denied", or only "PUT a/b: HTTP
  // 403" when the body has neither element.
  std::string out = what + ": HTTP " + std::to_string(status);
  if (code) out += " " + *code;
  if (message) out += ": " + *message;
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_s3_url(const std::string& url) {
  constexpr std::string_view kScheme = "s3://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string bucket = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (bucket.empty()) return std::nullopt;
  return std::pair{std::move(bucket), std::move(prefix)};
}

namespace {

// One request: `method` on `key` (with `query`), its body from `source`, its answer into
// `sink`.
Answer perform(const S3Settings& s, const std::string& method, const std::string& key,
               const std::string& query, Source* source, std::uint64_t upload_size,
               std::string_view payload_sha256, Sink& sink) {
  const CurlLibrary* lib = curl_library();
  if (lib == nullptr) return {0, kCurlMissing, -1};
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) return {0, "libcurl could not start", -1};
  std::string endpoint = s.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Bucket vault and key "a b" give the path /vault/a%20b. list_keys passes an empty key, which
  // leaves /vault/ for the listing. The query is added as it is, so the caller must have escaped
  // it.
  const std::string url = endpoint + "/" + escape_key(s.bucket) + "/" + escape_key(key) +
                          (query.empty() ? "" : "?" + query);
  // For the default region this is aws:amz:us-east-1:s3, the two provider names, the region and
  // the service curl signs for.
  const std::string sigv4 = "aws:amz:" + s.region + ":s3";
  curl_slist* headers = nullptr;
  // The hash is supplied by the caller because an upload is streamed: its body has not been read
  // when the request is signed.
  headers =
      lib->slist_append(headers, ("x-amz-content-sha256: " + std::string(payload_sha256)).c_str());
  // S3 needs no 100-continue round trip; some compatible servers mishandle it.
  headers = lib->slist_append(headers, "Expect:");
  // curl keeps only the pointer to this list, so the list must live until easy_perform has
  // returned.
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers,
                                                                       lib->slist_free_all);
  CURL* h = curl.get();
  lib->easy_setopt(h, CURLOPT_URL, url.c_str());
  lib->easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  lib->easy_setopt(h, CURLOPT_USERNAME, s.access_key.c_str());
  lib->easy_setopt(h, CURLOPT_PASSWORD, s.secret_key.c_str());
  lib->easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  // Covers the whole transfer, body included, so a large file on a slow link needs a larger
  // setting.
  lib->easy_setopt(h, CURLOPT_TIMEOUT, s.timeout_seconds);
  lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  lib->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // The upload size is given up front so that curl can send a Content-Length. HEAD needs NOBODY,
  // or curl would wait for a body that never comes. GET is curl's default, and another verb, here
  // DELETE, only replaces the method name.
  if (method == "PUT") {
    lib->easy_setopt(h, CURLOPT_UPLOAD, 1L);
    lib->easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    lib->easy_setopt(h, CURLOPT_READDATA, source);
    lib->easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size));
  } else if (method == "HEAD") {
    lib->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    lib->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode code = lib->easy_perform(h);
  Answer answer;
  // Stays 0 when no response arrived; the length below is -1 when the head gave none.
  lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_off_t length = -1;
  lib->easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  answer.content_length = length;
  // The sink's reasons come first: a callback that stops the transfer also makes curl report a
  // write error, whose text would hide the real cause.
  if (sink.too_long) {
    answer.error = "the answer is longer than " + std::to_string(sink.limit) + " bytes";
  } else if (sink.write_failed) {
    answer.error = std::string("cannot write the download: ") + std::strerror(errno);
  } else if (code != CURLE_OK) {
    answer.error = lib->easy_strerror(code);
  }
  return answer;
}

}  // namespace

S3Result<S3Done> S3Client::put_file(const std::string& key, int fd, std::uint64_t size,
                                    const std::string& sha256_hex) const {
  // The descriptor may stand anywhere, for instance at its end after the file was hashed. Size and
  // hash go out ahead of the body, so the file must not change until the upload ends.
  if (::lseek(fd, 0, SEEK_SET) < 0) return S3Result<S3Done>::fault("cannot read the file");
  Source source{.fd = fd, .text = {}};
  Sink sink;
  const Answer a = perform(settings_, "PUT", key, "", &source, size, sha256_hex, sink);
  if (!a.error.empty()) return S3Result<S3Done>::fault("PUT " + key + ": " + a.error);
  if (a.status != 200) return S3Result<S3Done>::fault(refusal("PUT " + key, a.status, sink.text));
  return S3Done{};
}

S3Result<S3Done> S3Client::put_text(const std::string& key, const std::string& text) const {
  Source source{.fd = -1, .text = text};
  Sink sink;
  // Here sha256_hex is the function above; in put_file the parameter of that name hides it.
  const Answer a = perform(settings_, "PUT", key, "", &source, text.size(), sha256_hex(text), sink);
  if (!a.error.empty()) return S3Result<S3Done>::fault("PUT " + key + ": " + a.error);
  if (a.status != 200) return S3Result<S3Done>::fault(refusal("PUT " + key, a.status, sink.text));
  return S3Done{};
}

S3Result<std::uint64_t> S3Client::head_size(const std::string& key) const {
  Sink sink;
  const Answer a = perform(settings_, "HEAD", key, "", nullptr, 0, kEmptySha256, sink);
  if (!a.error.empty()) return S3Result<std::uint64_t>::fault("HEAD " + key + ": " + a.error);
  // A HEAD answer has no body and so no code or message to quote, which is why the missing object
  // gets its own wording.
  if (a.status == 404) return S3Result<std::uint64_t>::fault("HEAD " + key + ": no such object");
  if (a.status != 200) {
    return S3Result<std::uint64_t>::fault(refusal("HEAD " + key, a.status, sink.text));
  }
  // An unknown length is a fault rather than 0, which would pass for an empty object.
  if (a.content_length < 0) {
    return S3Result<std::uint64_t>::fault("HEAD " + key + ": the answer gives no length");
  }
  return static_cast<std::uint64_t>(a.content_length);
}

// Bytes go to fd from its current offset as they arrive, before the status is checked. After a
// fault fd may hold part of the object or the text of an error answer, so the caller must discard
// what was written.
S3Result<S3Done> S3Client::get_file(const std::string& key, int fd, std::uint64_t max_bytes) const {
  Sink sink;
  sink.fd = fd;
  sink.limit = max_bytes;
  const Answer a = perform(settings_, "GET", key, "", nullptr, 0, kEmptySha256, sink);
  if (!a.error.empty()) return S3Result<S3Done>::fault("GET " + key + ": " + a.error);
  // The service's error text went to fd, not to sink.text, so only the status can be named.
  if (a.status != 200) return S3Result<S3Done>::fault(refusal("GET " + key, a.status, ""));
  return S3Done{};
}

S3Result<std::string> S3Client::get_text(const std::string& key, std::uint64_t max_bytes) const {
  Sink sink;
  // Replaces the default of 1 MiB, and bounds the text of an error answer as well.
  sink.limit = max_bytes;
  const Answer a = perform(settings_, "GET", key, "", nullptr, 0, kEmptySha256, sink);
  if (!a.error.empty()) return S3Result<std::string>::fault("GET " + key + ": " + a.error);
  if (a.status != 200) {
    return S3Result<std::string>::fault(refusal("GET " + key, a.status, sink.text));
  }
  return std::move(sink.text);
}

S3Result<std::vector<std::string>> S3Client::list_keys(const std::string& prefix) const {
  using Result = S3Result<std::vector<std::string>>;
  std::vector<std::string> keys;
  std::string token;
  // The bound ends the loop if a service keeps handing out tokens; at S3's usual 1000 keys a page
  // it allows ten million keys.
  for (int page = 0; page < 10000; ++page) {
    std::string query = "list-type=2&prefix=" + escape_key(prefix);
    if (!token.empty()) {
      // The token is opaque: every byte outside the unreserved set escaped, "/" included.
      std::string escaped = escape_key(token);
      for (std::size_t at; (at = escaped.find('/')) != std::string::npos;)
        escaped.replace(at, 1, "%2F");
      // The token goes in front to keep the parameters in name order, as Signature V4's canonical
      // request lists them: continuation-token, list-type, prefix.
      query = "continuation-token=" + escaped + "&" + query;
    }
    Sink sink;
    const Answer a = perform(settings_, "GET", "", query, nullptr, 0, kEmptySha256, sink);
    if (!a.error.empty()) return Result::fault("LIST " + prefix + ": " + a.error);
    if (a.status != 200) return Result::fault(refusal("LIST " + prefix, a.status, sink.text));
    std::size_t from = 0;
    while (std::optional<std::string> key = element(sink.text, "Key", from)) {
      keys.push_back(std::move(*key));
    }
    from = 0;
    const std::optional<std::string> truncated = element(sink.text, "IsTruncated", from);
    from = 0;
    const std::optional<std::string> next = element(sink.text, "NextContinuationToken", from);
    // An absent IsTruncated also ends the listing, because an empty optional is not equal to
    // "true".
    if (truncated != "true" || !next || next->empty()) return keys;
    token = *next;
  }
  return Result::fault("LIST " + prefix + ": too many pages");
}

S3Result<S3Done> S3Client::remove(const std::string& key) const {
  Sink sink;
  const Answer a = perform(settings_, "DELETE", key, "", nullptr, 0, kEmptySha256, sink);
  if (!a.error.empty()) return S3Result<S3Done>::fault("DELETE " + key + ": " + a.error);
  // S3 answers 204 even for a key that does not exist, so removing an object twice succeeds.
  if (a.status != 204 && a.status != 200) {
    return S3Result<S3Done>::fault(refusal("DELETE " + key, a.status, sink.text));
  }
  return S3Done{};
}

}  // namespace vantorell
