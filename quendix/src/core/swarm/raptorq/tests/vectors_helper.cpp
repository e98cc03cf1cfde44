/*
 * Supplies tests with cases from a binary vector file and can have a node script write such a
 * file. LoadVectors reads the whole file into memory and moves one offset through it, checking
 * each read against the bytes left. GenerateVectors first checks that node and the reference
 * package are there, so a caller can tell a missing tool from a failed run by the reason text. The
 * file it writes is meant to be passed to LoadVectors afterwards.
 */
#include "quendix/src/core/swarm/raptorq/tests/vectors_helper.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace raptorq_test {

namespace {

const char kTestsDir[] = VELUNAI_SOURCE_DIR "/quendix/src/core/swarm/raptorq/tests";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The folder holding node_modules/raptorq: $RAPTORQ_REFERENCE_DIR, else the
// tests' own git-ignored folder that scripts/setup fills.
std::string ReferenceDir() {
  const char* env = getenv("RAPTORQ_REFERENCE_DIR");
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return std::string(kTestsDir) + "/reference";
}

}  // namespace

std::string SmallVectorsPath() { return std::string(kTestsDir) + "/data/vectors_small.bin"; }

// Cases are appended to the vector as they are completed, so after a failure it still holds those
// read before the bad one.
bool LoadVectors(const std::string& path, std::vector<VectorCase>* cases, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t off = 0;
  auto u32 = [&](uint32_t* v) {
    // off never passes b.size(), so this subtraction cannot wrap, whereas off + n could for a
    // large n.
    if (b.size() - off < 4) return false;
    *v = b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
    off += 4;
    return true;
  };
  auto bytes = [&](size_t n, std::vector<uint8_t>* out) {
    if (b.size() - off < n) return false;
    out->assign(b.begin() + off, b.begin() + off + n);
    off += n;
    return true;
  };
  uint32_t count = 0;
  // The 8-byte minimum covers the magic and the count, so the u32 read of count below cannot fail.
  if (b.size() < 8 || memcmp(b.data(), "RQV1", 4) != 0) {
    *error = "not a vector file: " + path;
    return false;
  }
  off = 4;
  u32(&count);
  for (uint32_t c = 0; c < count; ++c) {
    VectorCase vc;
    uint32_t k, t, flags, n;
    // The limits are tested before the product is used, which caps a source block at 1000 * 65535
    // bytes. With k=2, t=4 and n=1 a case takes 16 header bytes, 8 source bytes and 8 for the id
    // and its symbol.
    if (!u32(&k) || !u32(&t) || !u32(&flags) || !u32(&n) || k == 0 || k > 1000 || t == 0 ||
        t > 65535 || n > 10000 || !bytes(static_cast<size_t>(k) * t, &vc.source)) {
      *error = "truncated case " + std::to_string(c) + " in " + path;
      return false;
    }
    vc.k = static_cast<int>(k);
    vc.t = static_cast<int>(t);
    vc.reference_decodes = (flags & 1) != 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t id;
      std::vector<uint8_t> sym;
      if (!u32(&id) || !bytes(t, &sym)) {
        *error = "truncated symbol in case " + std::to_string(c);
        return false;
      }
      vc.ids.push_back(static_cast<int32_t>(id));
      vc.symbols.push_back(std::move(sym));
    }
    cases->push_back(std::move(vc));
  }
  return true;
}

bool GenerateVectors(const std::string& mode, uint32_t seed, const std::string& path,
                     std::string* why) {
  if (system("command -v node >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return false;
  }
  std::string dir = ReferenceDir();
  if (!Exists(dir + "/node_modules/raptorq/package.json")) {
    *why = "the reference package is missing: npm install --prefix " + dir + " raptorq@1.7.24";
    return false;
  }
  std::string cmd = "node '" + std::string(kTestsDir) + "/gen_vectors.mjs' '" + dir + "' '" +
                    path + "' " + mode + " " + std::to_string(seed) + " >/dev/null";
  if (system(cmd.c_str()) != 0) {
    *why = "the generator failed: " + cmd;
    return false;
  }
  return true;
}

}  // namespace raptorq_test
