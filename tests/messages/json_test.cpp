// The proto3 JSON mapping of the API messages: readers take both the JSON names and the schema
// field names; the server writes the field names.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "messages/request.h"
#include "response.pb.h"
#include "support/status.h"

namespace kyrix::messages {
namespace {

namespace pbutil = google::protobuf::util;

// The same EncryptRequest is given once with JSON names and once with schema field names; both
// must unmarshal to identical values.
TEST(JSONTest, RequestsReadWithJSONNamesAndFieldNames) {
  const std::string byJSONName =
      R"({"name":"k","version":3,"plaintext":"AQID","associated_data":"/w=="})";
  const std::string byFieldName =
      R"({"Name":"k","Version":3,"Plaintext":"AQID","AssociatedData":"/w=="})";
  for (const auto& text : {byJSONName, byFieldName}) {
    SCOPED_TRACE(text);
    quexa::kms::EncryptRequest pb;
    auto status = pbutil::JsonStringToMessage(text, &pb);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EncryptRequest got;
    ASSERT_OK(got.UnmarshalPB(pb));
    EXPECT_EQ(got.Name, "k");
    EXPECT_EQ(got.Version, 3);
    // Bytes fields are base64 in JSON: "AQID" reads as {1, 2, 3} and "/w==" as {0xff}.
    EXPECT_EQ(got.Plaintext, (SecureBytes{1, 2, 3}));
    EXPECT_EQ(got.AssociatedData, std::vector<uint8_t>{0xff});
  }

  quexa::kms::CreatePolicyRequest policy;
  // One message mixes a JSON-named allow with a field-named Deny and Rules, and differently cased
  // command keys; both keys resolve to KeyEncrypt.
  auto status = pbutil::JsonStringToMessage(
      R"({"name":"p","allow":{"key:encrypt":{"rules":{"app-*":{}}}},"Deny":{"KEY:ENCRYPT":{"Rules":{"app-secret":{}}}}})",
      &policy);
  ASSERT_TRUE(status.ok()) << status.ToString();
  CreatePolicyRequest got;
  ASSERT_OK(got.UnmarshalPB(policy));
  EXPECT_EQ(got.Allow.at(cmds::KeyEncrypt), RuleSet({"app-*"}));
  EXPECT_EQ(got.Deny.at(cmds::KeyEncrypt), RuleSet({"app-secret"}));
}

TEST(JSONTest, WrittenWithFieldNames) {
  quexa::kms::ErrResponse err;
  err.set_message("key does not exist");
  pbutil::JsonPrintOptions opts;
  // Without this option the printer would use JSON names; with it the output carries the
  // capitalised field name Message.
  opts.preserve_proto_field_names = true;
  std::string out;
  ASSERT_TRUE(pbutil::MessageToJsonString(err, &out, opts).ok());
  EXPECT_EQ(out, R"({"Message":"key does not exist"})");

  quexa::kms::ErrResponse back;
  // Reading still accepts the lower-case JSON name.
  ASSERT_TRUE(pbutil::JsonStringToMessage(R"({"message":"x"})", &back).ok());
  EXPECT_EQ(back.message(), "x");
}

}  // namespace
}  // namespace kyrix::messages
