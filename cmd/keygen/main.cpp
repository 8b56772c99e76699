// keygen: key pairs for operators.
//
//   keygen                    prints a fresh secret key and its public key
//   keygen --pubkey [SECRET]  prints the public key of SECRET (hex or
//                             nsec), read from standard input when not given
//
// Output lines are "secret: <64 hex>" and "pubkey: <64 hex>", then the same
// keys as apps show them, "nsec: nsec1..." and "npub: npub1..." (only the
// npub line for --pubkey). Reading the
// secret from standard input keeps it out of the process list and the shell
// history. The secret is written nowhere but the requested output, and the
// buffers that held it are wiped before exit.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "nostr/bech32.hpp"
#include "nostr/keys.hpp"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kAttempts = 16;  // one failure in 2^128 draws; more means a broken RNG
constexpr size_t kMaxInput = 4096;

constexpr std::string_view kUsage =
    "usage: keygen | keygen --pubkey [SECRET]  (SECRET in hex or as nsec1...; without it the "
    "secret is read from standard input)\n";

// The secp256k1 group order n, big-endian. Secrets must lie in [1, n-1]; the
// key helpers would reduce larger values, but such a key is not canonical and
// other software may refuse it.
constexpr unsigned char kOrder[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41,
};

bool BelowOrder(const nostr::SecretKey& sk) {
  return std::lexicographical_compare(sk.bytes.begin(), sk.bytes.end(), std::begin(kOrder),
                                      std::end(kOrder));
}

void Wipe(nostr::SecretKey& sk) { OPENSSL_cleanse(sk.data(), sk.size()); }

int Usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "keygen: " << problem << "\n";
  std::cerr << kUsage;
  return kUsageStatus;
}

int Generate() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    nostr::SecretKey sk;
    if (RAND_bytes(sk.data(), static_cast<int>(sk.size())) != 1) {
      std::cerr << "keygen: the random number generator failed\n";
      return 1;
    }
    std::string hex = nostr::Hex(sk);
    const bool valid = BelowOrder(sk) && nostr::SecretKeyFromHex(hex).has_value();
    if (valid) {
      const nostr::PubKey pk = nostr::GetPublicKey(sk);
      std::string nsec = nostr::EncodeNsec(sk);
      std::cout << "secret: " << hex << "\npubkey: " << nostr::Hex(pk) << "\nnsec: " << nsec
                << "\nnpub: " << nostr::EncodeNpub(pk) << "\n";
      nostr::WipeSecretText(nsec);
    }
    nostr::WipeSecretText(hex);
    Wipe(sk);
    if (valid) return std::cout.flush() ? 0 : 1;
  }
  std::cerr << "keygen: no valid secret key after " << kAttempts << " draws\n";
  return 1;
}

// Trims surrounding white space (a trailing newline from a file or echo).
std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int PrintPublicKey(std::string secretText) {
  const std::string_view text = Trim(secretText);
  // Checked here so that no message quotes any part of the secret.
  const bool hex =
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  const bool bech32 = text.starts_with("nsec1");
  base::Result<nostr::SecretKey> sk = base::Fail(std::string("no secret key given"));
  if (text.empty()) {
  } else if (bech32) {
    auto decoded = nostr::DecodeNsec(text);
    sk = decoded && BelowOrder(*decoded) ? nostr::SecretKeyFromHex(nostr::Hex(*decoded))
                                         : base::Fail(std::string("the nsec key is not valid"));
    if (decoded) Wipe(*decoded);
  } else if (!hex) {
    sk = base::Fail(std::string("the secret key is not hex"));
  } else {
    sk = nostr::SecretKeyFromHex(text);
  }
  nostr::WipeSecretText(secretText);
  if (!sk) return Usage(sk.error().Text());
  const nostr::PubKey pk = nostr::GetPublicKey(*sk);
  std::cout << "pubkey: " << nostr::Hex(pk) << "\nnpub: " << nostr::EncodeNpub(pk) << "\n";
  Wipe(*sk);
  return std::cout.flush() ? 0 : 1;
}

int PublicKeyFromStdin() {
  std::string text;
  text.reserve(kMaxInput + 1);
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0 && text.size() <= kMaxInput) {
    text.append(buf, std::min(n, kMaxInput + 1 - text.size()));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (text.size() > kMaxInput) {
    nostr::WipeSecretText(text);
    return Usage("the secret on standard input is too long");
  }
  return PrintPublicKey(std::move(text));
}

}  // namespace

int main(int argc, char** argv) {
  std::span<char*> args(argv + 1, argc > 0 ? argc - 1 : 0);
  if (args.empty()) return Generate();
  const std::string_view first = args[0];
  if (first == "-h" || first == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (first != "--pubkey") return Usage(std::string("unknown argument: ").append(first));
  if (args.size() > 2) return Usage("too many arguments");
  if (args.size() == 2) return PrintPublicKey(args[1]);
  return PublicKeyFromStdin();
}
