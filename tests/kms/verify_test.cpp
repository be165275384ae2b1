#include "kms/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hmac_key.h"
#include "db/db.h"
#include "kms/cmd.h"
#include "kms/kms_testing.h"

namespace kyrix::kms {
namespace {

constexpr int kEnclaves = 12;
constexpr int kKeysPerEnclave = 5;

std::string enclaveName(int i) { return "e" + std::to_string(10 + i); }
std::string keyName(int i) { return "k" + std::to_string(i); }

// A database of several enclaves with keys, and ways to damage single records in it.
class VerifyRecordsTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    Error err = state_.DB->Update([&](store::Tx& tx) -> Error {
      for (int e = 0; e < kEnclaves; ++e) {
        CreateEnclaveCmd enclave;
        enclave.Name = enclaveName(e);
        enclave.Enclave.Key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value();
        if (Error err = enclave.Apply(state_, tx)) return err;
        for (int k = 0; k < kKeysPerEnclave; ++k) {
          CreateSecretKeyCmd key;
          key.Enclave = enclaveName(e);
          key.Name = keyName(k);
          key.Key.Key = crypto::GenerateSecretKey(crypto::SecretKeyType::AES256).value();
          key.Key.HMACKey = crypto::GenerateHMACKey(crypto::Hash::SHA256).value();
          if (Error err = key.Apply(state_, tx)) return err;
        }
      }
      return {};
    });
    ASSERT_FALSE(err) << err.Message();
  }

  // Puts the stored value of `from` in place of `to` (both in `kind` of enclave e, or the
  // enclave's own record when kind is empty): it then fails to decrypt under its new place.
  void swapIn(int e, std::string_view kind, const std::string& from, const std::string& to) {
    Error err = state_.DB->Update([&](store::Tx& tx) -> Error {
      auto enclaves = tx.GetBucket(db::kEnclaveBucket);
      if (!enclaves || !*enclaves) return Error::New("no enclaves");
      auto enclave = (*enclaves)->GetBucket(enclaveName(e));
      if (!enclave || !*enclave) return Error::New("no enclave");
      store::Bucket b = **enclave;
      if (!kind.empty()) {
        auto inner = b.GetBucket(kind);
        if (!inner || !*inner) return Error::New("no bucket");
        b = **inner;
      }
      auto v = b.Get(from);
      if (!v || !*v) return Error::New("no value");
      const std::string copy(**v);
      return b.Put(to, copy);
    });
    ASSERT_FALSE(err) << err.Message();
  }
  // Replaces the enclave record of e with enclave other's (encrypted for other's place).
  void swapEnclaveRecord(int e, int other) {
    Error err = state_.DB->Update([&](store::Tx& tx) -> Error {
      auto enclaves = tx.GetBucket(db::kEnclaveBucket);
      if (!enclaves || !*enclaves) return Error::New("no enclaves");
      auto src = (*enclaves)->GetBucket(enclaveName(other));
      auto dst = (*enclaves)->GetBucket(enclaveName(e));
      if (!src || !*src || !dst || !*dst) return Error::New("no enclave");
      auto v = (*src)->Get(db::kMetaKey);
      if (!v || !*v) return Error::New("no record");
      const std::string copy(**v);
      return (*dst)->Put(db::kMetaKey, copy);
    });
    ASSERT_FALSE(err) << err.Message();
  }
};

TEST_F(VerifyRecordsTest, IntactDatabasePasses) {
  Error err = VerifyRecords(*state_.DB, state_.RootKey);
  EXPECT_FALSE(err) << err.Message();
}

// A new node has no enclave at all, not even the bucket that holds them.
class NewDatabase : public testing::StateTest {};
TEST_F(NewDatabase, PassesTheRecordCheck) {
  Error err = VerifyRecords(*state_.DB, state_.RootKey);
  EXPECT_FALSE(err) << err.Message();
}

// However the enclaves are shared out between threads, the refusal names the damaged record
// that comes first in name order, with the same words every time.
TEST_F(VerifyRecordsTest, FirstDamagedRecordInNameOrderIsReported) {
  swapIn(9, db::kKeyBucket, keyName(2), keyName(1));
  swapIn(4, db::kKeyBucket, keyName(4), keyName(3));
  swapEnclaveRecord(7, 8);
  for (int round = 0; round < 20; ++round) {
    Error err = VerifyRecords(*state_.DB, state_.RootKey);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "kms: database record enclave 'e14' key 'k3' is damaged: " +
                                 crypto::ErrInvalidCiphertext().Message());
    EXPECT_EQ(StatusOf(err, 0), 400);  // the cause (invalid ciphertext) is kept
  }
}

TEST_F(VerifyRecordsTest, DamagedEnclaveRecordIsReportedBeforeLaterKeys) {
  swapIn(11, db::kKeyBucket, keyName(0), keyName(4));
  swapEnclaveRecord(6, 2);
  for (int round = 0; round < 20; ++round) {
    Error err = VerifyRecords(*state_.DB, state_.RootKey);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "kms: database record enclave 'e16' is damaged: " +
                                 crypto::ErrInvalidCiphertext().Message());
  }
}

}  // namespace
}  // namespace kyrix::kms
