// Test support: an independent reader of gzip-compressed pprof profiles (the public
// perftools.profiles.Profile schema), with the consistency checks that pprof tooling applies:
// string table starting with "", every string index, location, mapping and function ID
// resolvable, IDs unique and non-zero, one value per sample type.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kyrix::testing {

// The parsed profile, with every string-table index already turned into its text; location,
// mapping and function IDs stay numeric and are looked up with location() and function().
struct PProfile {
  struct ValueType {
    std::string Type, Unit;
  };
  // Key, Str and NumUnit come from separate string indices and Num from its own field, so a label
  // may carry text, a number, both, or neither.
  struct Label {
    std::string Key, Str;
    int64_t Num = 0;
    std::string NumUnit;
  };
  // LocationIDs keep the order stored in the profile. ParsePProf checks that Values has exactly
  // one entry per SampleTypes element.
  struct Sample {
    std::vector<uint64_t> LocationIDs;
    std::vector<int64_t> Values;
    std::vector<Label> Labels;
  };
  struct Mapping {
    uint64_t ID = 0, Start = 0, Limit = 0, Offset = 0;
    std::string File, BuildID;
    bool HasFunctions = false;
  };
  struct Line {
    uint64_t FunctionID = 0;
    int64_t LineNo = 0;
  };
  // A MappingID of 0 means no mapping; ParsePProf accepts it, but any other value must name a
  // parsed Mapping.
  struct Location {
    uint64_t ID = 0, MappingID = 0, Address = 0;
    std::vector<Line> Lines;
  };
  struct Function {
    uint64_t ID = 0;
    std::string Name, SystemName;
  };

  std::vector<ValueType> SampleTypes;
  std::vector<Sample> Samples;
  std::vector<Mapping> Mappings;
  std::vector<Location> Locations;
  std::vector<Function> Functions;
  // The raw string table in the order its entries appeared; after a successful parse, index 0 is
  // "".
  std::vector<std::string> Strings;
  int64_t TimeNanos = 0, DurationNanos = 0, Period = 0;
  ValueType PeriodType;

  // Function names of a sample's stack, innermost first ("" for an unsymbolized frame).
  std::vector<std::string> Stack(const Sample& s) const {
    std::vector<std::string> out;
    for (uint64_t id : s.LocationIDs) {
      const Location& l = location(id);
      // Only the first Line of a location names the frame, so callers inlined into it and listed
      // after it do not appear. An unknown location or function ID resolves to an empty default
      // object, which also gives "".
      out.push_back(l.Lines.empty() ? "" : function(l.Lines.front().FunctionID).Name);
    }
    return out;
  }
  // Sum of value i over all samples.
  int64_t Total(size_t i) const {
    int64_t t = 0;
    // at(i) throws when i is past the sample's values; since every parsed sample has one value per
    // sample type, that happens only when i >= SampleTypes.size().
    for (const Sample& s : Samples) t += s.Values.at(i);
    return t;
  }
  // Sum of value i over the samples whose stack holds a function whose name contains `part`.
  int64_t TotalWith(size_t i, std::string_view part) const {
    int64_t t = 0;
    for (const Sample& s : Samples) {
      for (const std::string& f : Stack(s)) {
        // The break counts each sample once, even when several frames match. For example, the
        // stack {"main", "handle", "handleGet"} with part "handle" adds its value a single time.
        if (f.find(part) != std::string::npos) {
          t += s.Values.at(i);
          break;
        }
      }
    }
    return t;
  }
  bool HasFunction(std::string_view part) const {
    // Searches the function table, not the samples, so a function that no sample's stack reaches
    // still counts.
    for (const Function& f : Functions) {
      if (f.Name.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The text label `key` of a sample, or "".
  static std::string LabelOf(const Sample& s, std::string_view key) {
    for (const Label& l : s.Labels) {
      // The first label with this key wins. A label that carries only a number returns its empty
      // Str.
      if (l.Key == key) return l.Str;
    }
    return "";
  }

  const Location& location(uint64_t id) const {
    // Linear search. An unknown ID returns a shared, empty Location without Lines instead of
    // failing.
    for (const Location& l : Locations) {
      if (l.ID == id) return l;
    }
    static const Location none;
    return none;
  }
  const Function& function(uint64_t id) const {
    for (const Function& f : Functions) {
      if (f.ID == id) return f;
    }
    static const Function none;
    return none;
  }
};

namespace pprofreader {

inline std::optional<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib expect a gzip header and trailer, so a bare zlib or raw deflate
  // stream is rejected.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  // zlib's next_in is not const; inflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    // The bytes produced in this round are the buffer size minus the space inflate left unused.
    out.append(buf, sizeof(buf) - zs.avail_out);
    // Z_OK with all input consumed and output space to spare means inflate wanted more input: the
    // data ended before the gzip trailer.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::nullopt;  // truncated
    }
  }
  // Bytes after the end of the first gzip member, such as a second concatenated member, make the
  // whole input invalid instead of being ignored.
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return std::nullopt;
  return out;
}

// One protocol-buffer message: its fields in order.
struct field {
  int number = 0;
  int wireType = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

// Decodes a base-128 varint, low seven bits first, and advances in past it. For example, 0xAC 0x02
// gives 0x2C | (2 << 7) = 300. Fails when the input ends first or when ten bytes still leave the
// continuation bit set.
inline bool varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

inline std::optional<std::vector<field>> fields(std::string_view in) {
  std::vector<field> out;
  while (!in.empty()) {
    uint64_t tag = 0;
    if (!varint(in, tag)) return std::nullopt;
    field f;
    // The tag packs the field number above a three-bit wire type. For example, 0x12 = 18 gives
    // field 2 with wire type 2.
    f.number = static_cast<int>(tag >> 3);
    f.wireType = static_cast<int>(tag & 7);
    // Protocol buffers reserve field number 0, so it marks corrupt input.
    if (f.number == 0) return std::nullopt;
    if (f.wireType == 0) {
      if (!varint(in, f.varint)) return std::nullopt;
    } else if (f.wireType == 2) {
      uint64_t n = 0;
      // Checking the length against what remains keeps substr and remove_prefix inside the buffer.
      if (!varint(in, n) || n > in.size()) return std::nullopt;
      f.bytes = in.substr(0, n);
      in.remove_prefix(n);
    } else {
      return std::nullopt;  // the schema uses only varints and length-delimited fields
    }
    out.push_back(f);
  }
  return out;
}

// A repeated integer field, packed or not.
inline bool integers(const field& f, std::vector<uint64_t>& out) {
  // An unpacked repeated field gives one varint per occurrence; a packed one is a single
  // length-delimited field of back-to-back varints. fields() rejects every other wire type, so
  // only these two reach here.
  if (f.wireType == 0) {
    out.push_back(f.varint);
    return true;
  }
  std::string_view in = f.bytes;
  while (!in.empty()) {
    uint64_t v = 0;
    if (!varint(in, v)) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace pprofreader

// Parses and checks a gzip-compressed profile; on failure returns nullopt and sets *why.
inline std::optional<PProfile> ParsePProf(std::string_view gzipped, std::string* why = nullptr) {
  using namespace pprofreader;
  // Records the reason only when the caller asked for one; the result is always empty.
  auto failed = [&](const char* reason) -> std::optional<PProfile> {
    if (why) *why = reason;
    return std::nullopt;
  };
  auto raw = gunzip(gzipped);
  if (!raw) return failed("not a complete gzip stream");
  auto top = fields(*raw);
  if (!top) return failed("malformed profile message");

  // The raw types keep string indices until the whole message has been read, because string_table
  // entries may come after the fields that refer to them.
  struct rawValueType {
    uint64_t type = 0, unit = 0;
  };
  struct rawLabel {
    uint64_t key = 0, str = 0, numUnit = 0;
    int64_t num = 0;
  };
  struct rawSample {
    std::vector<uint64_t> locs, values;
    std::vector<rawLabel> labels;
  };
  struct rawMapping {
    PProfile::Mapping m;
    uint64_t file = 0, build = 0;
  };
  struct rawFunction {
    uint64_t id = 0, name = 0, system = 0;
  };
  std::vector<rawValueType> types;
  std::vector<rawSample> samples;
  std::vector<rawMapping> mappings;
  std::vector<PProfile::Location> locations;
  std::vector<rawFunction> functions;
  PProfile p;
  // Stays at indices 0 when the profile has no period_type, which later resolve to "".
  rawValueType period;

  // Inner wire types are not checked: a length-delimited field 1 or 2 leaves its index at 0.
  auto valueType = [&](std::string_view in, rawValueType& vt) {
    auto fs = fields(in);
    if (!fs) return false;
    for (const field& f : *fs) {
      if (f.number == 1) vt.type = f.varint;
      if (f.number == 2) vt.unit = f.varint;
    }
    return true;
  };

  for (const field& f : *top) {
    switch (f.number) {
      case 1: {
        rawValueType vt;
        if (f.wireType != 2 || !valueType(f.bytes, vt)) return failed("bad sample_type");
        types.push_back(vt);
        break;
      }
      case 2: {
        auto fs = fields(f.bytes);
        // For a varint field, bytes is empty and parses as no fields, so the wire-type check is
        // what rejects it.
        if (f.wireType != 2 || !fs) return failed("bad sample");
        rawSample s;
        for (const field& g : *fs) {
          if (g.number == 1 && !integers(g, s.locs)) return failed("bad location_id");
          if (g.number == 2 && !integers(g, s.values)) return failed("bad value");
          if (g.number == 3) {
            auto ls = fields(g.bytes);
            if (!ls) return failed("bad label");
            rawLabel l;
            for (const field& h : *ls) {
              if (h.number == 1) l.key = h.varint;
              if (h.number == 2) l.str = h.varint;
              // The cast brings negative numbers back, since they are encoded as ten-byte
              // two's-complement varints.
              if (h.number == 3) l.num = static_cast<int64_t>(h.varint);
              if (h.number == 4) l.numUnit = h.varint;
            }
            s.labels.push_back(l);
          }
        }
        samples.push_back(std::move(s));
        break;
      }
      case 3: {
        auto fs = fields(f.bytes);
        if (f.wireType != 2 || !fs) return failed("bad mapping");
        rawMapping m;
        for (const field& g : *fs) {
          switch (g.number) {
            case 1:
              m.m.ID = g.varint;
              break;
            case 2:
              m.m.Start = g.varint;
              break;
            case 3:
              m.m.Limit = g.varint;
              break;
            case 4:
              m.m.Offset = g.varint;
              break;
            case 5:
              m.file = g.varint;
              break;
            case 6:
              m.build = g.varint;
              break;
            case 7:
              m.m.HasFunctions = g.varint != 0;
              break;
          }
        }
        mappings.push_back(m);
        break;
      }
      case 4: {
        auto fs = fields(f.bytes);
        if (f.wireType != 2 || !fs) return failed("bad location");
        PProfile::Location l;
        for (const field& g : *fs) {
          if (g.number == 1) l.ID = g.varint;
          if (g.number == 2) l.MappingID = g.varint;
          if (g.number == 3) l.Address = g.varint;
          if (g.number == 4) {
            auto ls = fields(g.bytes);
            if (!ls) return failed("bad line");
            PProfile::Line line;
            for (const field& h : *ls) {
              if (h.number == 1) line.FunctionID = h.varint;
              if (h.number == 2) line.LineNo = static_cast<int64_t>(h.varint);
            }
            l.Lines.push_back(line);
          }
        }
        locations.push_back(l);
        break;
      }
      case 5: {
        auto fs = fields(f.bytes);
        if (f.wireType != 2 || !fs) return failed("bad function");
        rawFunction fn;
        for (const field& g : *fs) {
          if (g.number == 1) fn.id = g.varint;
          if (g.number == 2) fn.name = g.varint;
          if (g.number == 3) fn.system = g.varint;
        }
        functions.push_back(fn);
        break;
      }
      case 6:
        if (f.wireType != 2) return failed("bad string_table");
        // Each occurrence appends one entry, so the order of occurrence defines the indices.
        p.Strings.emplace_back(f.bytes);
        break;
      case 9:
        // These scalar fields are not checked for wire type; a length-delimited one leaves 0.
        p.TimeNanos = static_cast<int64_t>(f.varint);
        break;
      case 10:
        p.DurationNanos = static_cast<int64_t>(f.varint);
        break;
      case 11:
        if (f.wireType != 2 || !valueType(f.bytes, period)) return failed("bad period_type");
        break;
      case 12:
        p.Period = static_cast<int64_t>(f.varint);
        break;
      default:
        // Other field numbers are skipped.
        break;
    }
  }

  if (p.Strings.empty() || !p.Strings[0].empty())
    return failed("string table must start with \"\"");
  bool badString = false;
  // An out-of-range index yields "" and sets a flag that is checked only at the end, so ID and
  // count errors found earlier are reported first.
  auto str = [&](uint64_t i) -> std::string {
    if (i >= p.Strings.size()) {
      badString = true;
      return "";
    }
    return p.Strings[i];
  };
  for (const rawValueType& vt : types) p.SampleTypes.push_back({str(vt.type), str(vt.unit)});
  p.PeriodType = {str(period.type), str(period.unit)};

  std::set<uint64_t> mappingIDs, functionIDs, locationIDs;
  for (const rawMapping& m : mappings) {
    PProfile::Mapping mm = m.m;
    mm.File = str(m.file);
    mm.BuildID = str(m.build);
    // set::insert returns false for a duplicate, so IDs must be non-zero and unique.
    if (mm.ID == 0 || !mappingIDs.insert(mm.ID).second) return failed("bad mapping id");
    p.Mappings.push_back(mm);
  }
  for (const rawFunction& fn : functions) {
    if (fn.id == 0 || !functionIDs.insert(fn.id).second) return failed("bad function id");
    p.Functions.push_back({fn.id, str(fn.name), str(fn.system)});
  }
  for (const PProfile::Location& l : locations) {
    if (l.ID == 0 || !locationIDs.insert(l.ID).second) return failed("bad location id");
    // All mappings and functions are collected before any location is checked, so their order in
    // the message does not matter.
    if (l.MappingID != 0 && !mappingIDs.count(l.MappingID)) return failed("unknown mapping id");
    for (const PProfile::Line& line : l.Lines) {
      // Function ID 0 is never accepted into functionIDs, so a line without a function fails here.
      if (!functionIDs.count(line.FunctionID)) return failed("unknown function id");
    }
    p.Locations.push_back(l);
  }
  for (const rawSample& s : samples) {
    // Every sample must carry one value per sample type, which is what lets Total and TotalWith
    // index Values safely.
    if (s.values.size() != p.SampleTypes.size()) return failed("sample value count mismatch");
    PProfile::Sample ps;
    for (uint64_t id : s.locs) {
      if (!locationIDs.count(id)) return failed("unknown location id");
      ps.LocationIDs.push_back(id);
    }
    // Values are unsigned while parsing and cast back to signed here.
    for (uint64_t v : s.values) ps.Values.push_back(static_cast<int64_t>(v));
    for (const rawLabel& l : s.labels) {
      ps.Labels.push_back({str(l.key), str(l.str), l.num, str(l.numUnit)});
    }
    p.Samples.push_back(std::move(ps));
  }
  if (badString) return failed("string index out of range");
  return p;
}

}  // namespace kyrix::testing
