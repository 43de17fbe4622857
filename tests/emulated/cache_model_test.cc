/*
 * Checks the cache model against the maintenance sequence that AArch64 requires for freshly
 * written code, and the decoder that finds maintenance instructions in machine code. The first two
 * tests are tables: each case replays a list of steps through apply on a new Cache_model and
 * compares the fault text the model reports. One asks whether a single address may be executed,
 * the other whether whole ranges may be handed over. The third test feeds encoded instruction
 * words to maintenance_instructions and compares kind, address and register.
 */
#include "cache_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Code and Data lie a page apart, so no step on one can touch a cache line of the other.
constexpr uint64_t Code = 0x48200000;
constexpr uint64_t Data = 0x48201000;
constexpr uint64_t Line = 64;

enum Step {
  Store_code,
  Store_data,
  Clean_code,
  Clean_code_to_pou,
  Clean_data,
  Dsb,
  Ic_all,
  Ic_code_line,
  Isb
};

void apply(Cache_model& m, Step s)
{
  switch (s) {
  case Store_code:
    // The store begins inside the line, while the tests ask about the line's first address: state
    // is tracked by line, not by byte.
    m.store(Code + 8, 8);
    break;
  case Store_data:
    // Bytes 0x4820103c to 0x48201043 dirty the lines at 0x48201000 and 0x48201040, which is why
    // Clean_data cleans twice.
    m.store(Data + 60, 8); // one store across two lines
    break;
  case Clean_code:
    m.clean(Code, true);
    break;
  case Clean_code_to_pou:
    // The flag tells a clean to the point of coherency (true) from one to the point of unification
    // (false).
    m.clean(Code, false);
    break;
  case Clean_data:
    m.clean(Data, true);
    m.clean(Data + Line, true);
    break;
  case Dsb:
    m.data_barrier();
    break;
  case Ic_all:
    m.invalidate_instruction_cache();
    break;
  case Ic_code_line:
    // An address in the middle of the line must still invalidate the whole line.
    m.invalidate_instruction_line(Code + 4);
    break;
  case Isb:
    m.instruction_barrier();
    break;
  }
}

std::string const Not_cleaned =
    "the processor executes 0x48200000, which the loader stored and did not clean";
// The wording covers two mistakes: no invalidation at all, and one issued before a DSB had
// completed the clean.
std::string const Not_invalidated = "the processor executes 0x48200000, which the loader stored, "
                                    "without an instruction cache invalidation after a completed "
                                    "clean";
std::string const Not_synchronised = "the processor executes 0x48200000, which the loader stored, "
                                     "without a DSB and an ISB after the instruction cache "
                                     "invalidation";

TEST(Cache_model, ExecutingStoredCodeNeedsCleanDsbInvalidationDsbIsb)
{
  struct Case {
    char const* what;
    std::vector<Step> steps;
    std::string fault;
  };
  // The failing cases each drop, swap or undo one step of the full sequence, so the expected text
  // shows which step the model misses first. An ISB before the last DSB counts as none, and a new
  // store after complete maintenance starts the sequence again from the clean.
  Case const cases[] = {
      {"never stored: the firmware placed it", {}, ""},
      {"the whole sequence", {Store_code, Clean_code, Dsb, Ic_all, Dsb, Isb}, ""},
      {"cleaned to unification is enough for fetching",
       {Store_code, Clean_code_to_pou, Dsb, Ic_all, Dsb, Isb},
       ""},
      {"by line", {Store_code, Clean_code, Dsb, Ic_code_line, Dsb, Isb}, ""},
      {"no clean", {Store_code, Dsb, Ic_all, Dsb, Isb}, Not_cleaned},
      {"no DSB between clean and invalidation",
       {Store_code, Clean_code, Ic_all, Dsb, Isb},
       Not_invalidated},
      {"no invalidation", {Store_code, Clean_code, Dsb, Isb}, Not_invalidated},
      {"no ISB", {Store_code, Clean_code, Dsb, Ic_all, Dsb}, Not_synchronised},
      {"ISB before the DSB", {Store_code, Clean_code, Dsb, Ic_all, Isb, Dsb}, Not_synchronised},
      {"stored again after the maintenance",
       {Store_code, Clean_code, Dsb, Ic_all, Dsb, Isb, Store_code},
       Not_cleaned},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Cache_model m(Line);
    for (Step s : c.steps)
      apply(m, s);
    EXPECT_EQ(m.execution_fault(Code), c.fault);
  }
}

TEST(Cache_model, HandoverNamesTheLowestLineStillDirtyOrStaleInsideTheRanges)
{
  std::vector<Host_ram::Range> const all = {{0x48000000, 0x4fffffff}};
  struct Case {
    char const* what;
    std::vector<Step> steps;
    std::vector<Host_ram::Range> ranges;
    std::string fault;
  };
  // Handover is stricter than execution: a clean to unification suffices for fetching, yet the
  // line stays dirty here. When several lines are at fault, address decides and not the order of
  // the stores: Store_data comes first in its case, but 0x48200000 is named before 0x48201000.
  Case const cases[] = {
      {"everything cleaned and invalidated",
       {Store_code, Store_data, Clean_code, Clean_data, Dsb, Ic_all, Dsb, Isb},
       all,
       ""},
      {"data cleaned in one of its two lines",
       {Store_data, Dsb, Ic_all, Dsb, Isb},
       all,
       "the line at 0x48201000, which the loader stored, is still dirty in the data cache"},
      {"the lowest of two dirty lines first",
       {Store_data, Store_code},
       all,
       "the line at 0x48200000, which the loader stored, is still dirty in the data cache"},
      {"cleaned to unification only stays dirty for a reader with its caches off",
       {Store_code, Clean_code_to_pou, Dsb, Ic_all, Dsb, Isb},
       all,
       "the line at 0x48200000, which the loader stored, is still dirty in the data cache"},
      {"cleaned, never invalidated", {Store_code, Clean_code, Dsb}, all, Not_invalidated},
      {"outside the ranges handed over", {Store_data}, {{0x48200000, 0x48200fff}}, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Cache_model m(Line);
    for (Step s : c.steps)
      apply(m, s);
    EXPECT_EQ(m.handover_fault(c.ranges), c.fault);
  }
}

TEST(Maintenance_instructions, FindsEachKindWithItsAddressRegister)
{
  // The last three words and the NOP among them must not be reported, so thirteen words yield ten
  // findings.
  uint32_t const words[] = {
      0xd50b7a23, // dc cvac, x3
      0xd50b7e3e, // dc civac, x30
      0xd50b7b21, // dc cvau, x1
      0xd50b7425, // dc zva, x5
      0xd50b7522, // ic ivau, x2
      0xd508711f, // ic ialluis
      0xd508751f, // ic iallu
      0xd5033b9f, // dsb ish
      0xd5033f9f, // dsb sy
      0xd5033fdf, // isb
      0xd503201f, // nop
      0xd5033bbf, // dmb ish: orders, but does not wait for maintenance
      0xd5033a9f, // dsb ishst: waits for stores only
  };
  using K = Maintenance_instruction;
  struct Expected {
    K::Kind kind;
    uint64_t address;
    unsigned rt;
  };
  // Addresses are the base 0x1000 plus four bytes a word, and rt is the low five bits of the word:
  // 0xd50b7a23 ends in 3. Instructions without an address operand carry 31 there.
  Expected const expected[] = {
      {K::Clean_to_coherency, 0x1000, 3},
      {K::Clean_to_coherency, 0x1004, 30},
      {K::Clean_to_unification, 0x1008, 1},
      {K::Zero_block, 0x100c, 5},
      {K::Invalidate_instruction_line, 0x1010, 2},
      {K::Invalidate_instruction_cache, 0x1014, 31},
      {K::Invalidate_instruction_cache, 0x1018, 31},
      {K::Data_barrier, 0x101c, 31},
      {K::Data_barrier, 0x1020, 31},
      {K::Instruction_barrier, 0x1024, 31},
  };
  std::vector<Maintenance_instruction> found =
      maintenance_instructions(reinterpret_cast<uint8_t const*>(words), sizeof(words), 0x1000);
  // A wrong count has to end the test here, since the loop indexes expected by the number found.
  ASSERT_EQ(found.size(), sizeof(expected) / sizeof(expected[0]));
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].kind, expected[i].kind);
    EXPECT_EQ(found[i].address, expected[i].address);
    EXPECT_EQ(found[i].rt, expected[i].rt);
  }
}

} // namespace
