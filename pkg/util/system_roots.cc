#include "pkg/util/system_roots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "ending.h"
#include "env.h"
#include "pkg/util/read_file.h"

namespace tesmor {
namespace {

// The usual places of a distribution's bundle, most common first.
const char* const kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

const char* const kCertDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// The names of the directory's entries worth reading, sorted. A symbolic link to another
// entry of the same directory (a hash link such as 002c0b4f.0) is left out: its target is
// read under its own name. Directories are left out too: they cannot be read as files.
bool ListDir(const std::string& dir, std::vector<std::string>* names, int* errnum) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *errnum = errno;
    return false;
  }
  const int dir_fd = ::dirfd(d);
  char target[4096];
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) continue;
    if (entry->d_type == DT_LNK) {
      ssize_t n = ::readlinkat(dir_fd, entry->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)).find('/') ==
                       std::string_view::npos) {
        continue;
      }
    }
    names->emplace_back(name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

RootPlaces RootPlacesFromEnv() {
  RootPlaces places;
  if (std::string file = Env("SSL_CERT_FILE"); !file.empty()) {
    places.bundle_files.push_back(file);
  } else {
    places.bundle_files.assign(std::begin(kBundleFiles), std::end(kBundleFiles));
  }
  if (std::string dirs = Env("SSL_CERT_DIR"); !dirs.empty()) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = std::min(dirs.find(':', start), dirs.size());
      if (colon > start) places.dirs.push_back(dirs.substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    places.dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  return places;
}

bool GatherRoots(const RootPlaces& places, CertPool* pool, std::string* err) {
  std::string first_error;
  auto note = [&first_error](const std::string& text, int errnum) {
    if (first_error.empty() && errnum != ENOENT) first_error = text;
  };

  std::string text, read_err;
  int errnum = 0;
  std::string bundle;  // the bundle file read, if any
  for (const std::string& file : places.bundle_files) {
    if (ReadWholeFile(file, &text, &read_err, &errnum)) {
      AddCertificatesFromPem(pool, text, Parse::kOnDemand);
      bundle = file;
      break;
    }
    note(read_err, errnum);
  }

  for (const std::string& dir : places.dirs) {
    std::vector<std::string> names;
    if (!ListDir(dir, &names, &errnum)) {
      note("open " + dir + ": " + ErrnoText(errnum), errnum);
      continue;
    }
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      // The usual bundle lives in /etc/ssl/certs; its certificates are in already.
      if (path == bundle) continue;
      if (ReadWholeFile(path, &text, &read_err)) AddCertificatesFromPem(pool, text, Parse::kOnDemand);
    }
  }

  if (pool->ders.empty() && !first_error.empty()) {
    *err = first_error;
    return false;
  }
  return true;
}

bool SystemRootsUsable(std::string* err) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string text, read_err;
  for (const std::string& file : RootPlacesFromEnv().bundle_files) {
    if (!ReadWholeFile(file, &text, &read_err)) continue;
    // The first readable bundle is the one gathering reads; one certificate in it is enough.
    for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
      if (at > 0 && text[at - 1] != '\n') continue;  // a block begins at a line start
      const size_t end = text.find(kEnd, at);
      if (end == std::string::npos) break;
      CertPool scratch;
      if (AddCertificatesFromPem(&scratch, std::string_view(text).substr(at, end - at + kEnd.size()),
                                 Parse::kOnDemand) > 0) {
        return true;
      }
      // The scan went through every block begun before that END line: go on past it, so a
      // bundle of many unclosed blocks is read once, not once per block.
      at = end;
    }
    break;
  }
  const CertPool* pool = nullptr;
  return SystemRoots(&pool, err);
}

bool SystemRoots(const CertPool** pool, std::string* err) {
  struct Gathered {
    CertPool pool;
    std::string err;
    bool ok = false;
  };
  // Never freed: the pool lives as long as the process, and freeing it from a static
  // destructor could run after OpenSSL's own clean-up at exit.
  static const Gathered* const gathered = [] {
    auto* g = new Gathered;
    g->ok = GatherRoots(RootPlacesFromEnv(), &g->pool, &g->err);
    return g;
  }();
  if (!gathered->ok) {
    *err = gathered->err;
    return false;
  }
  *pool = &gathered->pool;
  return true;
}

}  // namespace tesmor
