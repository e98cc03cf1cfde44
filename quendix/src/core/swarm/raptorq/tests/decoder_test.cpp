#include "quendix/src/core/swarm/raptorq/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quendix/src/core/swarm/raptorq/decoder_core.h"
#include "quendix/src/core/swarm/raptorq/tests/vectors_helper.h"

namespace raptorq = zq::raptorq;

namespace {

using raptorq::Decoder;
using raptorq_test::VectorCase;

std::vector<VectorCase> SmallSet() {
  std::vector<VectorCase> cases;
  std::string error;
  EXPECT_TRUE(raptorq_test::LoadVectors(raptorq_test::SmallVectorsPath(), &cases, &error)) << error;
  return cases;
}

// The failure-rate case carries far more symbols than a decoder holds.
bool IsPool(const VectorCase& c) {
  return static_cast<int>(c.symbols.size()) > c.k + raptorq::kMaxExtraSymbols;
}

// Decodes the set; on success every source symbol must equal the source.
// Returns whether it decoded.
bool DecodeAndCompare(const VectorCase& c, const std::vector<size_t>& pick) {
  Decoder dec(c.k, static_cast<size_t>(c.k) * c.t);
  for (size_t i : pick) dec.AddSymbol(c.ids[i], c.symbols[i].data(), c.symbols[i].size());
  if (dec.Decode() != 0) return false;
  std::vector<uint8_t> out(c.t);
  for (int i = 0; i < c.k; ++i) {
    EXPECT_TRUE(dec.GetSymbol(i, out.data(), out.size()));
    EXPECT_EQ(0, memcmp(out.data(), c.source.data() + static_cast<size_t>(i) * c.t, c.t))
        << "source symbol " << i;
  }
  return true;
}

std::vector<size_t> All(const VectorCase& c) {
  std::vector<size_t> v(c.symbols.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

// Ids are the reference encoder's encoding symbol ids; repair symbols start
// at K', which is the internal symbol id this decoder takes. An encoder that
// numbers repair symbols from K would need K' - K added before AddSymbol.
void CheckSet(const std::vector<VectorCase>& cases) {
  int decoded = 0;
  for (size_t n = 0; n < cases.size(); ++n) {
    const VectorCase& c = cases[n];
    if (IsPool(c)) continue;
    SCOPED_TRACE("case " + std::to_string(n) + " K=" + std::to_string(c.k) +
                 " T=" + std::to_string(c.t) + " symbols=" + std::to_string(c.symbols.size()));
    bool ok = DecodeAndCompare(c, All(c));
    if (!ok) {
      EXPECT_FALSE(c.reference_decodes) << "the reference decoder decodes this set";
    } else {
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 0);
}

TEST(RaptorqVectors, CommittedSetDecodesToTheSourceBytes) {
  std::vector<VectorCase> cases = SmallSet();
  ASSERT_GT(cases.size(), 50u);
  // The set covers the block sizes and symbol sizes it is meant to.
  for (int k : {1, 9, 10, 11, 26, 48, 49, 100, 159, 160}) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [k](const VectorCase& c) { return c.k == k; }))
        << k;
  }
  for (int t : {8, 1280, 1281, 1283}) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [t](const VectorCase& c) { return c.t == t; }))
        << t;
  }
  CheckSet(cases);
}

TEST(RaptorqVectors, FreshSeededSetFromTheReferenceEncoder) {
  char path[] = "/tmp/rq_vectors_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  std::string why;
  if (!raptorq_test::GenerateVectors("large", seed, path, &why)) {
    unlink(path);
    GTEST_SKIP() << "reference encoder not available (" << why
                 << "); only the committed vectors were checked";
  }
  std::vector<VectorCase> cases;
  std::string error;
  bool loaded = raptorq_test::LoadVectors(path, &cases, &error);
  unlink(path);
  ASSERT_TRUE(loaded) << error;
  SCOPED_TRACE("generator seed " + std::to_string(seed));
  CheckSet(cases);
}

// RFC 6330 promises below 1 % failures with K symbols and about 1e-6 with
// K + 2; the thresholds leave room for sampling noise only.
TEST(RaptorqVectors, FailureRateOfRandomSymbolSets) {
  std::vector<VectorCase> cases = SmallSet();
  auto it = std::find_if(cases.begin(), cases.end(), IsPool);
  ASSERT_NE(it, cases.end());
  const VectorCase& c = *it;
  ASSERT_EQ(c.k, 20);
  ASSERT_EQ(c.symbols.size(), 220u);
  std::mt19937 rng(2025);
  std::vector<size_t> all = All(c);
  int fail_k = 0, fail_k2 = 0;
  for (int round = 0; round < 2000; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    if (!DecodeAndCompare(c, std::vector<size_t>(all.begin(), all.begin() + c.k))) ++fail_k;
    std::shuffle(all.begin(), all.end(), rng);
    if (!DecodeAndCompare(c, std::vector<size_t>(all.begin(), all.begin() + c.k + 2))) ++fail_k2;
  }
  EXPECT_LE(fail_k, 40) << "of 2000 sets of K symbols";
  EXPECT_EQ(fail_k2, 0) << "of 2000 sets of K + 2 symbols";
}

TEST(RaptorqDecoder, BlockParameters) {
  for (int k = 1; k <= 10; ++k) {
    ASSERT_NE(raptorq::FindBlockParams(k), nullptr);
    EXPECT_EQ(raptorq::FindBlockParams(k)->k_prime, 10) << k;
  }
  EXPECT_EQ(raptorq::FindBlockParams(11)->k_prime, 12);
  EXPECT_EQ(raptorq::FindBlockParams(49)->k_prime, 49);
  EXPECT_EQ(raptorq::FindBlockParams(160)->k_prime, 160);
  EXPECT_EQ(raptorq::FindBlockParams(0), nullptr);
  EXPECT_EQ(raptorq::FindBlockParams(161), nullptr);
  EXPECT_EQ(raptorq::CreateDecoderCore(161, 161 * 8), nullptr);
  EXPECT_EQ(raptorq::CreateDecoderCore(10, 10 * 65536), nullptr);
  EXPECT_EQ(raptorq::CreateDecoderCore(10, 9), nullptr);
  raptorq::DecoderCore* core = raptorq::CreateDecoderCore(10, 10 * 65535);
  EXPECT_NE(core, nullptr);
  raptorq::FreeDecoderCore(core);
}

// Symbols of K = K' = 10, straight from the committed reference set.
const VectorCase& Case10(const std::vector<VectorCase>& cases) {
  for (const VectorCase& c : cases) {
    if (c.k == 10 && c.t == 8 && !IsPool(c)) return c;
  }
  ADD_FAILURE() << "no K = 10 case";
  return cases.front();
}

TEST(RaptorqDecoder, EdgeRows) {
  std::vector<VectorCase> cases = SmallSet();
  const VectorCase& c = Case10(cases);  // the first K = 10 case holds the 10 sources
  ASSERT_EQ(c.symbols.size(), 10u);
  std::vector<uint8_t> out(8);

  {  // K = 161: nothing is held and Decode says the block cannot be decoded.
    Decoder dec(161, 161 * 8);
    for (int i = 0; i < 161; ++i) dec.AddSymbol(i, out.data(), 8);
    EXPECT_EQ(dec.held(), 0u);
    EXPECT_EQ(dec.Decode(), 2);
  }
  {  // T above 65535 is refused the same way.
    Decoder dec(1, 65536);
    EXPECT_EQ(dec.Decode(), 2);
  }
  {  // Missing symbols are counted; a wrong-size piece is not added.
    Decoder dec(10, 80);
    dec.AddSymbol(c.ids[0], c.symbols[0].data(), 8);
    dec.AddSymbol(c.ids[1], c.symbols[1].data(), 7);
    dec.AddSymbol(c.ids[1], c.symbols[1].data(), 9);
    EXPECT_EQ(dec.held(), 1u);
    EXPECT_EQ(dec.Decode(), 9);
    EXPECT_FALSE(dec.GetSymbol(0, out.data(), out.size()));
  }
  {  // A duplicated id leaves the matrix short of rank; one more symbol mends it.
    Decoder dec(10, 80);
    for (int i = 0; i < 9; ++i) dec.AddSymbol(c.ids[i], c.symbols[i].data(), 8);
    dec.AddSymbol(c.ids[0], c.symbols[0].data(), 8);
    EXPECT_EQ(dec.Decode(), 1);
    dec.AddSymbol(c.ids[9], c.symbols[9].data(), 8);
    EXPECT_EQ(dec.Decode(), 0);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(dec.GetSymbol(i, out.data(), out.size()));
      EXPECT_EQ(0, memcmp(out.data(), c.source.data() + i * 8, 8));
    }
    // Idempotent: a later Decode returns 0 at once and new symbols change nothing.
    std::vector<uint8_t> junk(8, 0xee);
    dec.AddSymbol(3, junk.data(), 8);
    EXPECT_EQ(dec.Decode(), 0);
    ASSERT_TRUE(dec.GetSymbol(3, out.data(), out.size()));
    EXPECT_EQ(0, memcmp(out.data(), c.source.data() + 3 * 8, 8));
    std::vector<uint8_t> small(7);
    EXPECT_FALSE(dec.GetSymbol(3, small.data(), small.size()));
    EXPECT_FALSE(dec.GetSymbol(10, out.data(), out.size()));
  }
  {  // The (K + 9)th symbol is ignored.
    Decoder dec(10, 80);
    for (int i = 0; i < 18; ++i) dec.AddSymbol(100 + i, out.data(), 8);
    EXPECT_EQ(dec.held(), 18u);
    dec.AddSymbol(200, out.data(), 8);
    EXPECT_EQ(dec.held(), 18u);
  }
}

TEST(RaptorqDecoder, KOfOneToTenSharesTheTenRow) {
  std::vector<VectorCase> cases = SmallSet();
  int seen = 0;
  for (const VectorCase& c : cases) {
    if (c.k > 10 || IsPool(c)) continue;
    raptorq::DecoderCore* core = raptorq::CreateDecoderCore(c.k, static_cast<size_t>(c.k) * c.t);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(raptorq::CoreKPrime(core), 10);
    raptorq::FreeDecoderCore(core);
    ++seen;
  }
  EXPECT_GT(seen, 10);
}

// Eight threads decode blocks of one K' while its HDPC rows are not yet
// built: one of them builds them, the others wait, every result is exact.
TEST(RaptorqDecoder, ConcurrentDecodesWithColdHdpcCache) {
  std::vector<VectorCase> cases = SmallSet();
  std::vector<const VectorCase*> k160;
  for (const VectorCase& c : cases) {
    if ((c.k == 159 || c.k == 160) && !IsPool(c)) k160.push_back(&c);
  }
  ASSERT_GE(k160.size(), 8u);
  std::vector<std::thread> threads;
  std::vector<int> results(8, -1);
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&, n] {
      const VectorCase& c = *k160[n];
      auto dec = std::make_shared<Decoder>(c.k, static_cast<size_t>(c.k) * c.t);
      for (size_t i = 0; i < c.symbols.size(); ++i) {
        dec->AddSymbol(c.ids[i], c.symbols[i].data(), c.symbols[i].size());
      }
      int r = dec->Decode();
      if (r == 0) {
        std::vector<uint8_t> out(c.t);
        for (int i = 0; i < c.k && r == 0; ++i) {
          if (!dec->GetSymbol(i, out.data(), out.size()) ||
              memcmp(out.data(), c.source.data() + static_cast<size_t>(i) * c.t, c.t) != 0) {
            r = 100;
          }
        }
      } else if (!c.reference_decodes) {
        r = 0;  // the reference fails on this set as well
      }
      results[n] = r;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < 8; ++n) EXPECT_EQ(results[n], 0) << n;
}

}  // namespace
