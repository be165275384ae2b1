/*
 * Encodes profiles in the pprof protobuf format and compresses them with gzip. ProfileBuilder only
 * stores samples. Write pauses heap sampling on its thread, then emits the sample types and then
 * each sample; locationTable symbolizes each address the first time it appears and numbers its
 * locations and functions from 1. After the samples come the mappings, locations and functions,
 * then the string table that every other part indexed into, then the header scalars. The whole
 * message is built in memory before WriteGzip deflates it in 16 KiB chunks.
 */
#include "prof/profile.h"

#include <zlib.h>

#include <limits>
#include <map>
#include <unordered_map>

#include "prof/heap_internal.h"
#include "prof/symbolize.h"

namespace kyrix::prof {

namespace {

// Field numbers of the perftools.profiles schema.
namespace profileField {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12;
}
namespace valueTypeField {
constexpr int kType = 1, kUnit = 2;
}
namespace sampleField {
constexpr int kLocationID = 1, kValue = 2, kLabel = 3;
}
namespace labelField {
constexpr int kKey = 1, kStr = 2, kNum = 3, kNumUnit = 4;
}
namespace mappingField {
constexpr int kID = 1, kMemoryStart = 2, kMemoryLimit = 3, kFileOffset = 4, kFilename = 5,
              kBuildID = 6, kHasFunctions = 7;
}
namespace locationField {
constexpr int kID = 1, kMappingID = 2, kAddress = 3, kLine = 4;
}
namespace lineField {
constexpr int kFunctionID = 1, kLine = 2;
}
namespace functionField {
constexpr int kID = 1, kName = 2, kSystemName = 3;
}

// These are the protobuf wire types. Varint carries scalars; length-delimited carries strings,
// nested messages and packed repeated fields.
constexpr int kVarint = 0, kLengthDelimited = 2;

// A protocol-buffer message being encoded. Zero scalars are left out, as proto3 does.
class pbWriter {
 public:
  // A field that is left out decodes as 0, so skipping zeros keeps the meaning and saves bytes.
  // Int casts to uint64, so a negative value takes the full 10-byte varint, as protobuf int64
  // does.
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    tag(field, kVarint);
    varint(v);
  }
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  // Always written, even when empty (string table entries, nested messages).
  void Bytes(int field, std::string_view v) {
    tag(field, kLengthDelimited);
    varint(v.size());
    buf_.append(v);
  }
  // A nested message is written as length-delimited bytes even when it is empty, so an empty
  // sample or line still appears.
  void Message(int field, const pbWriter& m) { Bytes(field, m.buf_); }
  template <class T>
  void Packed(int field, std::span<const T> vs) {
    // A packed repeated field is one length-delimited run of varints; an empty span writes no
    // field at all.
    if (vs.empty()) return;
    pbWriter inner;
    for (T v : vs) inner.varint(static_cast<uint64_t>(v));
    Bytes(field, inner.buf_);
  }
  const std::string& Data() const { return buf_; }

 private:
  // Example: field 2 with wire type 2 gives (2 << 3) | 2 = 0x12.
  void tag(int field, int wireType) { varint(static_cast<uint64_t>(field) << 3 | wireType); }
  // Seven bits go into each byte, lowest first, and the high bit marks that more bytes follow.
  // Example: 300 becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      buf_ += static_cast<char>(v | 0x80);
      v >>= 7;
    }
    buf_ += static_cast<char>(v);
  }
  std::string buf_;
};

class stringTable {
 public:
  // pprof needs string_table[0] to be "". Because zero fields are omitted, any unset string field
  // also reads as "".
  stringTable() { Index(""); }
  // A duplicate string gets back its first index; a new one gets the next index and is appended to
  // the list.
  int64_t Index(const std::string& s) {
    auto [it, added] = ids_.try_emplace(s, static_cast<int64_t>(list_.size()));
    if (added) list_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& List() const { return list_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> list_;
};

pbWriter valueType(stringTable& st, const ValueType& vt) {
  pbWriter m;
  m.Int(valueTypeField::kType, st.Index(vt.Type));
  m.Int(valueTypeField::kUnit, st.Index(vt.Unit));
  return m;
}

pbWriter labelMessage(stringTable& st, const Label& l) {
  pbWriter lw;
  lw.Int(labelField::kKey, st.Index(l.Key));
  if (l.IsNum) {
    lw.Int(labelField::kNum, l.Num);
    if (!l.NumUnit.empty()) lw.Int(labelField::kNumUnit, st.Index(l.NumUnit));
  } else {
    lw.Int(labelField::kStr, st.Index(l.Str));
  }
  return lw;
}

// The mappings, locations and functions of one profile: functions by system name (pseudo-frames
// by their text), locations by address, each numbered from 1 in the order first asked for.
class locationTable {
 public:
  // Each mapping starts out complete. LocationID clears the flag when an address inside the
  // mapping has no symbol, and the flag is written as has_functions.
  locationTable(stringTable& st, const Symbolizer& sym)
      : st_(st), sym_(sym), mappingComplete_(sym.Mappings().size(), true) {}

  // The result is cached by address. The mapping is -1 when no mapping holds the address, and the
  // function stays 0 (no line is written) when Lookup finds nothing.
  uint64_t LocationID(uintptr_t address) {
    if (auto it = locationIDs_.find(address); it != locationIDs_.end()) return it->second;
    const int mapping = sym_.MappingOf(address);
    uint64_t function = 0;
    if (auto s = sym_.Lookup(address)) {
      function = functionID(s->Name, s->SystemName);
    } else if (mapping >= 0) {
      mappingComplete_[static_cast<size_t>(mapping)] = false;
    }
    const uint64_t id = newLocation(mapping, address, function);
    locationIDs_.emplace(address, id);
    return id;
  }

  // A pseudo-frame has no mapping and address 0, and its function uses the text as both name and
  // system name.
  uint64_t PseudoLocationID(const std::string& name) {
    if (auto it = pseudoLocationIDs_.find(name); it != pseudoLocationIDs_.end()) return it->second;
    const uint64_t id = newLocation(-1, 0, functionID(name, name));
    pseudoLocationIDs_.emplace(name, id);
    return id;
  }

  // Writes the mappings, then the locations, then the functions.
  void WriteTo(pbWriter& out) const {
    const auto& mappings = sym_.Mappings();
    for (size_t i = 0; i < mappings.size(); ++i) {
      const Mapping& mp = mappings[i];
      pbWriter m;
      // Mapping IDs are the index plus 1, matching newLocation's mapping + 1.
      m.Uint(mappingField::kID, i + 1);
      m.Uint(mappingField::kMemoryStart, mp.Start);
      m.Uint(mappingField::kMemoryLimit, mp.Limit);
      m.Uint(mappingField::kFileOffset, mp.Offset);
      m.Int(mappingField::kFilename, st_.Index(mp.File));
      m.Int(mappingField::kBuildID, st_.Index(mp.BuildID));
      m.Bool(mappingField::kHasFunctions, mappingComplete_[i]);
      out.Message(profileField::kMapping, m);
    }
    for (const pbWriter& l : locations_) out.Message(profileField::kLocation, l);
    for (const pbWriter& f : functions_) out.Message(profileField::kFunction, f);
  }

 private:
  uint64_t functionID(const std::string& name, const std::string& systemName) {
    // The ID argument is evaluated before insertion, so the first function gets 1, the next 2. The
    // same system name always maps to its first ID and name.
    auto [it, added] = functionIDs_.try_emplace(systemName, functionIDs_.size() + 1);
    if (added) {
      pbWriter f;
      f.Uint(functionField::kID, it->second);
      f.Int(functionField::kName, st_.Index(name));
      f.Int(functionField::kSystemName, st_.Index(systemName));
      functions_.push_back(std::move(f));
    }
    return it->second;
  }

  uint64_t newLocation(int mapping, uintptr_t address, uint64_t function) {
    // IDs are the count plus 1, so locations_ holds IDs 1..n in order and WriteTo emits them in
    // that order.
    const uint64_t id = locations_.size() + 1;
    pbWriter loc;
    loc.Uint(locationField::kID, id);
    if (mapping >= 0) loc.Uint(locationField::kMappingID, static_cast<uint64_t>(mapping) + 1);
    loc.Uint(locationField::kAddress, address);
    if (function != 0) {
      pbWriter line;
      line.Uint(lineField::kFunctionID, function);
      line.Int(lineField::kLine, 0);
      loc.Message(locationField::kLine, line);
    }
    locations_.push_back(std::move(loc));
    return id;
  }

  stringTable& st_;
  const Symbolizer& sym_;
  std::vector<bool> mappingComplete_;
  std::map<std::string, uint64_t> functionIDs_;
  std::vector<pbWriter> functions_;
  std::unordered_map<uintptr_t, uint64_t> locationIDs_;
  std::map<std::string, uint64_t> pseudoLocationIDs_;
  std::vector<pbWriter> locations_;
};

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sampleTypes, ValueType periodType,
                               int64_t period)
    : sampleTypes_(std::move(sampleTypes)), periodType_(std::move(periodType)), period_(period) {}

void ProfileBuilder::SetTime(std::chrono::system_clock::time_point start,
                             std::chrono::nanoseconds duration) {
  timeNanos_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  durationNanos_ = duration.count();
}

void ProfileBuilder::AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                               std::vector<Label> labels, std::string_view unknownFrame) {
  sample s;
  s.stack.assign(stack.begin(), stack.end());
  // values are padded with zeros or cut to one entry per sample type, so every sample has the same
  // number of values.
  s.values.assign(sampleTypes_.size(), 0);
  for (size_t i = 0; i < values.size() && i < s.values.size(); ++i) s.values[i] = values[i];
  s.labels = std::move(labels);
  if (s.stack.empty()) s.pseudo = std::string(unknownFrame);
  samples_.push_back(std::move(s));
}

Error ProfileBuilder::Write(io::Writer& w) const {
  // The pause starts before Symbolizer::ForProcess runs, so building the symbolizer stays out of
  // the heap profile as well. The inner Write pauses again, and PauseSampling restores the earlier
  // state when it ends.
  heapinternal::PauseSampling pause;
  return Write(w, Symbolizer::ForProcess());
}

Error ProfileBuilder::Write(io::Writer& w, const Symbolizer& sym) const {
  heapinternal::PauseSampling pause;
  stringTable st;
  pbWriter out;

  for (const ValueType& vt : sampleTypes_) {
    out.Message(profileField::kSampleType, valueType(st, vt));
  }

  locationTable table(st, sym);
  std::vector<uint64_t> ids;
  for (const sample& s : samples_) {
    ids.clear();
    // An empty stack gets its pseudo-frame, so the sample still has one location.
    if (s.stack.empty()) {
      ids.push_back(table.PseudoLocationID(s.pseudo));
    } else {
      for (uintptr_t a : s.stack) ids.push_back(table.LocationID(a));
    }
    pbWriter m;
    m.Packed<uint64_t>(sampleField::kLocationID, ids);
    m.Packed<int64_t>(sampleField::kValue, s.values);
    for (const Label& l : s.labels) m.Message(sampleField::kLabel, labelMessage(st, l));
    out.Message(profileField::kSample, m);
  }
  // The tables go out after the samples, because looking up the samples is what fills them.
  table.WriteTo(out);

  // Indexes for the period type and the header fields must exist before the table is written.
  pbWriter period = valueType(st, periodType_);
  // Every entry is written, including the "" at index 0, since Bytes never skips an empty string.
  for (const std::string& s : st.List()) out.Bytes(profileField::kStringTable, s);
  out.Int(profileField::kTimeNanos, timeNanos_);
  out.Int(profileField::kDurationNanos, durationNanos_);
  out.Message(profileField::kPeriodType, period);
  out.Int(profileField::kPeriod, period_);

  const std::string& data = out.Data();
  return WriteGzip(w, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

Error WriteGzip(io::Writer& w, std::span<const uint8_t> data, int level) {
  // avail_in is a zlib uInt, so the input must fit in one call. Larger data is rejected rather
  // than cut short.
  if (data.size() > std::numeric_limits<uInt>::max()) return Error::New("gzip: input too large");
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: failed to initialize compressor");
  }
  uint8_t buf[16384];
  zs.next_in = const_cast<uint8_t*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  Error err;
  int rc = Z_OK;
  // With Z_FINISH, deflate returns Z_OK when buf fills and Z_STREAM_END once the trailer is out.
  // Each pass passes the produced bytes on to w.
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      err = Error::New("gzip: compression failed");
      break;
    }
    const size_t n = sizeof(buf) - zs.avail_out;
    if (n > 0) {
      // A writer error stops the loop, but deflateEnd below still runs.
      if ((err = w.Write({buf, n}))) break;
    }
  }
  // This frees zlib's state on every path that got past deflateInit2.
  deflateEnd(&zs);
  return err;
}

}  // namespace kyrix::prof
