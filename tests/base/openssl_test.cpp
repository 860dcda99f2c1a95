#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/openssl.hpp"
#include "support/support.hpp"

namespace vorn::base {
namespace {

// OpenSSL is loaded by the first call into it. Threads racing into their first calls must all end up in
// the library, each with its own arguments (all six argument registers: EVP_Digest takes six).
TEST(OpenSSL, FirstCallsFromManyThreadsReachTheLibraryWithTheirArguments) {
  struct Vector {
    std::string in, sha256;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  std::atomic<bool> go{false};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      const auto& v = vectors[t % 3];
      for (int i = 0; i < 50; ++i) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (EVP_Digest(v.in.data(), v.in.size(), md, &n, EVP_sha256(), nullptr) != 1) return;
        if (testing::Hex({md, n}) != v.sha256) return;
      }
      ++right;
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_TRUE(LoadOpenSSL());
}

}  // namespace
}  // namespace vorn::base
