// API messages from arbitrary bytes: the first byte chooses the type, the rest is its wire
// message. A message that converts must convert back, and the result must survive another trip
// through the wire unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "message_types.h"
#include "quiet_protobuf.h"

namespace kyrix::fuzz {
namespace {

template <class T>
void roundTrip(std::span<const uint8_t> data) {
  typename T::Proto wire;
  if (!wire.ParseFromArray(data.data(), static_cast<int>(data.size()))) return;
  T first;
  if (first.UnmarshalPB(wire)) return;

  typename T::Proto again;
  Error err = first.MarshalPB(again);
  FUZZ_CHECK(!err, "%s: a decoded value does not encode: %s", wire.GetTypeName().c_str(),
             err.Message().c_str());
  std::string bytes;
  FUZZ_CHECK(again.SerializeToString(&bytes));

  typename T::Proto parsed;
  FUZZ_CHECK(parsed.ParseFromString(bytes));
  T second;
  err = second.UnmarshalPB(parsed);
  FUZZ_CHECK(!err, "%s: an encoded value does not decode: %s", wire.GetTypeName().c_str(),
             err.Message().c_str());
  FUZZ_CHECK(second == first, "%s: value changed on a round trip", wire.GetTypeName().c_str());
}

template <class... T>
constexpr auto convertersOf(std::tuple<T...>*) {
  return std::array{&roundTrip<T>...};
}
constexpr auto kTypes = convertersOf(static_cast<MessageTypes*>(nullptr));

}  // namespace
}  // namespace kyrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kyrix::fuzz;
  Input in(data, size);
  const uint8_t which = in.Byte();
  kTypes[which % std::size(kTypes)](in.Rest());
  return 0;
}
