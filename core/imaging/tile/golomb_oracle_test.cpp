// Exp-Golomb and Golomb-Rice streams written by Python's bitstring module, independently of
// our own bit writer, decoded by our reader.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/imaging/tile/bit_reader.h"
#include "testing/support/bytes.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace vorna::imaging::tile {
namespace {

using vorna::testing::fromHex;

// Prints, per stream: "<leading ones> <bits> <hex>" and a line of "<k> <value>" pairs (k = -1 for
// exp-Golomb). Escaped Golomb-Rice values (seven zeros, a one and 8 plain bits) are mixed in.
constexpr const char* kScript = R"(
import random
from bitstring import BitArray, Bits
random.seed(11)
for stream in range(6):
    lead = random.randint(0, 5)
    bits = BitArray(Bits(bin='1' * lead))
    pairs = []
    for i in range(300):
        if stream % 2 == 0:
            v = random.randint(0, 30)
            bits.append(Bits(ue=v))
            pairs.append((-1, v))
        elif random.random() < 0.1:
            v = random.getrandbits(8)
            bits.append(Bits(bin='00000001'))
            bits.append(Bits(uint=v, length=8))
            pairs.append((random.randint(0, 5), v))
        else:
            k = random.randint(0, 5)
            q = random.randint(0, 6)
            r = random.getrandbits(k) if k else 0
            bits.append(Bits(bin='0' * q + '1'))
            if k:
                bits.append(Bits(uint=r, length=k))
            pairs.append((k, (q << k) + r))
    n = bits.len
    bits.append(Bits(length=(-n) % 8))
    print(lead, n, bits.hex)
    print(' '.join('%d %d' % p for p in pairs))
)";

TEST(GolombOracleTest, BitstringStreamsDecode) {
    vorna::testing::TempFolder folder("tile_golomb");
    const auto script = folder.write("golomb.py", std::string(kScript));
    // Debian's python3, where python3-bitstring lives, not whatever python3 PATH finds first.
    const auto result = vorna::testing::runCommand("/usr/bin/python3 " + script.string());
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = result.lines();
    ASSERT_EQ(lines.size(), 12u);
    for (size_t s = 0; s < lines.size(); s += 2) {
        std::istringstream head(lines[s]);
        uint32_t lead = 0;
        uint32_t bits = 0;
        std::string hex;
        head >> lead >> bits >> hex;
        const std::vector<uint8_t> data = fromHex(hex);
        BitReader reader;
        reader.append(bits, data.data());
        (void)reader.read(lead);
        std::istringstream pairs(lines[s + 1]);
        int k = 0;
        uint32_t expected = 0;
        size_t decoded = 0;
        while (pairs >> k >> expected) {
            const uint32_t value = k < 0 ? decodeExpGolomb(reader)
                                         : decodeGolombRice(reader, static_cast<uint32_t>(k));
            ASSERT_EQ(value, expected) << "stream " << s / 2 << " code " << decoded;
            ++decoded;
        }
        EXPECT_EQ(decoded, 300u);
        EXPECT_EQ(reader.availableBits(64), 0u) << "every bit consumed";
    }
}

}  // namespace
}  // namespace vorna::imaging::tile
