// A client of S3-compatible object storage (Amazon S3, Cloudflare R2, MinIO, Backblaze B2),
// built on libcurl: requests signed with AWS Signature V4 by libcurl itself, path-style
// addresses (http(s)://endpoint/bucket/key), the payload's SHA-256 in x-amz-content-sha256.
// Errors are values naming the request and what the service said. Blocking: call it from a
// command or a background worker, never from a request handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fallible.h"

namespace vantorell {

template <typename T>
using S3Result = Fallible<T>;

struct S3Done {};

// Where objects go. The keys and the secret come from the environment (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_REGION); they are never printed.
struct S3Settings {
  std::string endpoint;  // "https://s3.us-east-1.amazonaws.com", "http://127.0.0.1:9000"
  std::string bucket;
  std::string region = "us-east-1";
  std::string access_key;
  std::string secret_key;
  long timeout_seconds = 300;
};

// "s3://BUCKET/PREFIX" → bucket and prefix (without a trailing "/"); nothing when not one.
std::optional<std::pair<std::string, std::string>> parse_s3_url(const std::string& url);

class S3Client {
 public:
  explicit S3Client(S3Settings settings) : settings_(std::move(settings)) {}

  // Uploads the file at `fd` (from its start, `size` bytes, whose SHA-256 is `sha256_hex`).
  S3Result<S3Done> put_file(const std::string& key, int fd, std::uint64_t size,
                            const std::string& sha256_hex) const;
  S3Result<S3Done> put_text(const std::string& key, const std::string& text) const;
  // The object's size, or the fault (a missing object says so).
  S3Result<std::uint64_t> head_size(const std::string& key) const;
  // Downloads into `fd`; refuses an object longer than `max_bytes` without keeping more.
  S3Result<S3Done> get_file(const std::string& key, int fd, std::uint64_t max_bytes) const;
  S3Result<std::string> get_text(const std::string& key, std::uint64_t max_bytes) const;
  // Every key under `prefix` (ListObjectsV2, page after page).
  S3Result<std::vector<std::string>> list_keys(const std::string& prefix) const;
  S3Result<S3Done> remove(const std::string& key) const;

  const S3Settings& settings() const { return settings_; }

 private:
  S3Settings settings_;
};

}  // namespace vantorell
