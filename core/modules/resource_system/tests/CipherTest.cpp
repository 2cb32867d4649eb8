#include "resource_system/Cipher.h"
#include "resource_system/EncryptionKey.h"

#include "test_support/Files.h"

#include <cryptopp/cryptlib.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

using namespace vendrill;
using test_support::TemporaryDirectory;

namespace {

const std::vector<unsigned char> key(32, 7);
const std::vector<unsigned char> iv(16, 9);

std::vector<unsigned char> enciphered(const std::string& plain)
{
    std::vector<unsigned char> cipher;
    encryptSymmetric(plain.data(), static_cast<int>(plain.size()), cipher, key.data(), iv.data());
    return cipher;
}

} // namespace

TEST(Cipher, PadsToWholeBlocksAndRoundTrips)
{
    for (const auto& [size, cipherSize] : {std::pair{0, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}}) {
        const std::string plain(static_cast<size_t>(size), 'p');
        const std::vector<unsigned char> cipher = enciphered(plain);
        EXPECT_EQ(cipher.size(), static_cast<size_t>(cipherSize)) << size;
        EXPECT_EQ(cipher, enciphered(plain)) << "the vector is fixed, so the cipher is too";

        std::string restored;
        decryptSymmetric(cipher.data(), static_cast<int>(cipher.size()), restored, key.data(), iv.data());
        EXPECT_EQ(restored, plain);
    }
}

TEST(Cipher, DecipheringAppendsAndRefusesWrongKeysAndBrokenLengths)
{
    const std::vector<unsigned char> cipher = enciphered("some plain text that spans two blocks");
    std::vector<unsigned char> bytes;
    decryptSymmetric(cipher, bytes, key.data(), iv.data());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "some plain text that spans two blocks");

    std::string out = "ab";
    const std::vector<unsigned char> oneBlock = enciphered("xyz");
    decryptSymmetric(oneBlock.data(), 16, out, key.data(), iv.data());
    EXPECT_EQ(out, "abxyz");

    std::vector<unsigned char> otherKey = key;
    otherKey[31] ^= 1;
    std::string ignored;
    EXPECT_THROW(decryptSymmetric(cipher.data(), 32, ignored, otherKey.data(), iv.data()), CryptoPP::Exception);
    EXPECT_THROW(decryptSymmetric(cipher.data(), 20, ignored, key.data(), iv.data()), CryptoPP::Exception);
    EXPECT_THROW(decryptSymmetric(cipher.data(), 0, ignored, key.data(), iv.data()), CryptoPP::Exception);
}

TEST(Cipher, FilesInPlaceUseTheCurrentKey)
{
    const TemporaryDirectory folder;
    const std::string path = folder / "mesh.ply";
    const std::string plain(100, 'm');
    test_support::writeFile(path, plain);

    encryptFileSymmetric(path);
    const std::string cipher = test_support::readFile(path);
    EXPECT_EQ(cipher.size(), 112u);
    const EncryptionKey current = EncryptionKeyManager::getInstance().currentKey();
    const std::vector<unsigned char> read = getDecryptedFileContent(path, current.getKey(), current.getIv());
    EXPECT_EQ(std::string(read.begin(), read.end()), plain);

    decryptFileSymmetric(path);
    EXPECT_EQ(test_support::readFile(path), plain);

    // A file that is not a cipher text stays as it was.
    EXPECT_THROW(decryptFileSymmetric(path), CryptoPP::Exception);
    EXPECT_EQ(test_support::readFile(path), plain);
}

TEST(Cipher, FilesThatCannotBeReadThrowAndNothingIsWritten)
{
    const TemporaryDirectory folder;
    for (const std::string& path : {folder / "missing", folder.path()}) {
        EXPECT_ANY_THROW(encryptFileSymmetric(path)) << path;
        EXPECT_ANY_THROW(decryptFileSymmetric(path));
        EXPECT_ANY_THROW(getDecryptedFileContent(path));
    }
    struct stat status {};
    EXPECT_NE(stat((folder / "missing").c_str(), &status), 0);

    // Writers call these whether or not they wrote a file; no name means no file.
    EXPECT_NO_THROW(encryptFileSymmetric(""));
    EXPECT_NO_THROW(decryptFileSymmetric(""));
}

TEST(Md5, GivesTheReferenceDigestsInUpperCase)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(getMD5(text), digest) << text;
}
