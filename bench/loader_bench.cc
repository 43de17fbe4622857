// The loader's bulk work on the host, each copy and fill side by side with glibc's routine
// over the same bytes in the same run, and the bookkeeping structures at their full sizes.
//
// A copy benchmark reports its own time and, as counters, glibc's throughput on the same
// bytes and `vs_glibc`: glibc's time divided by the loader's (1.0 = as fast as glibc).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "boot/startup.h"
#include "elf/elf.h"
#include "elf/elf_loader.h"
#include "env/host_cpu.h"
#include "env/host_ram.h"
#include "memory/region.h"
#include "modules/boot_modules.h"
#include "modules/image_info.h"
#include "support/boot_set.h"
#include "support/test_platform.h"

namespace
{

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t Page = 4096;
constexpr Host_ram::Range Bank_1 = Host_ram::Bank_1;
constexpr Host_ram::Range Bank_2 = Host_ram::Bank_2;

Test_platform platform;

void* at(uint64_t address)
{
  return reinterpret_cast<void*>(address);
}

// Maps a bank once for the whole run and touches its pages, so page faults stay out of
// every measurement.
void map_touched(Host_ram::Range range, uint64_t touch_bytes)
{
  if (!Host_ram::is_mapped(range) && !Host_ram::map(range)) {
    fprintf(stderr, "cannot map host RAM at %#llx\n", static_cast<unsigned long long>(range.first));
    exit(1);
  }
  memset(at(range.first), 0x5a, touch_bytes);
}

void reset_lists()
{
  plat = &platform;
  regions_list.init(regions_slots, Regions_slot_count, "regions");
  ram_list.init(ram_slots, Ram_slot_count, "RAM");
  ram_list.add(Region(Bank_1.first, Bank_1.last, nullptr, Region::Ram));
}

template <typename F> double seconds(F&& work)
{
  auto begin = std::chrono::steady_clock::now();
  work();
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Times the loader's operation and glibc's over the same bytes, alternately, each after
// its own reset. The benchmark's time is the loader's.
template <typename Reset, typename Loader, typename Glibc>
void side_by_side(benchmark::State& state, uint64_t bytes, Reset reset, Loader loader, Glibc glibc)
{
  double loader_total = 0, glibc_total = 0;
  for (auto _ : state) {
    reset();
    double t = seconds(loader);
    reset();
    glibc_total += seconds(glibc);
    loader_total += t;
    state.SetIterationTime(t);
  }
  double total_bytes = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total_bytes));
  state.counters["glibc_bytes_per_second"] = total_bytes / glibc_total;
  state.counters["vs_glibc"] = glibc_total / loader_total;
}

// ---- module relocation: 64 MiB in eight modules whose ends are not page aligned

constexpr unsigned Boot_set_modules = 8;
constexpr uint64_t Module_size = 8 * MiB - 0x123;

struct Move {
  uint64_t from, to, size;
};

// Records the moves the relocation makes, to replay them with glibc.
class Recording_provider : public Boot_modules_image_mode
{
public:
  void move_module(uint32_t index, uint64_t dest) override
  {
    Module_desc m = module(index, false);
    if (m.start != dest)
      moves.push_back({m.start, dest, m.end - m.start});
    Boot_modules_image_mode::move_module(index, dest);
  }
  std::vector<Move> moves;
};

Test_boot_set relocation_boot_set(uint64_t modules_at)
{
  Test_boot_set set;
  set.load_address = Bank_1.first;
  for (unsigned i = 0; i < Boot_set_modules; ++i) {
    Test_module m;
    m.name = "module" + std::to_string(i);
    m.address = modules_at + i * (Module_size + 0x123);
    m.size_override = static_cast<uint32_t>(Module_size);
    set.modules.push_back(m);
  }
  return set;
}

void prepare_relocation(Test_boot_set const& set, Boot_modules_image_mode& provider)
{
  reset_lists();
  reset_module_sorter();
  write_boot_set(set);
  init_modules_infos();
  regions_list.add(Region(set.load_address, set.load_address + 0xfff, ".bootstrap", Region::Boot));
  provider.reserve();
}

// Up: the modules lie just above the loader, as packed, and move to the default module
// target address, overlapping their old places. Down: they lie high in RAM and move to
// the bottom of it.
void BM_module_relocation(benchmark::State& state)
{
  bool up = state.range(0) != 0;
  uint64_t modules_at = up ? Bank_1.first + 0x100000 : Bank_1.first + 0x20000000;
  uint64_t target = up ? 0x49100000 : Bank_1.first + 0x100000;
  Test_boot_set set = relocation_boot_set(modules_at);

  Recording_provider recorder;
  prepare_relocation(set, recorder);
  recorder.move_modules(target);

  Boot_modules_image_mode provider;
  side_by_side(
      state, Boot_set_modules * Module_size, [&] { prepare_relocation(set, provider); },
      [&] { provider.move_modules(target); },
      [&] {
        for (Move const& m : recorder.moves) {
          memmove(at(m.to), at(m.from), m.size);
          memset(at(m.to + m.size), 0, Page - (m.to + m.size) % Page);
        }
      });
  state.SetLabel(up ? "64 MiB, up" : "64 MiB, down");
}
BENCHMARK(BM_module_relocation)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- ELF loading: one segment of 32 MiB, and one of 256 KiB that stays in the cache

constexpr uint64_t Elf_module = Bank_1.first + 0x100000;
constexpr uint64_t Segment_address = 0x50000000;

Module_desc write_elf(uint64_t file_offset, uint64_t size)
{
  Elf64_header h{};
  memcpy(h.ident,
         "\x7f"
         "ELF\x02\x01\x01",
         7);
  h.type = 2;
  h.machine = Elf_machine_aarch64;
  h.entry = Segment_address;
  h.phoff = sizeof(h);
  h.phentsize = sizeof(Elf64_program_header);
  h.phnum = 1;
  Elf64_program_header ph{};
  ph.type = Elf_pt_load;
  ph.flags = 7;
  ph.offset = file_offset;
  ph.vaddr = ph.paddr = Segment_address;
  ph.filesz = ph.memsz = size;
  ph.align = Page;
  memcpy(at(Elf_module), &h, sizeof(h));
  memcpy(at(Elf_module + sizeof(h)), &ph, sizeof(ph));
  static char const name[] = "segment";
  return Module_desc{Elf_module, Elf_module + file_offset + size, reinterpret_cast<uint64_t>(name),
                     0};
}

// The segment's file bytes start at a page (both ends 8-aligned: the block copy) or 4
// bytes behind one (the C library's copy).
void BM_elf_segment_load(benchmark::State& state)
{
  uint64_t file_offset = Page + static_cast<uint64_t>(state.range(0));
  uint64_t size = static_cast<uint64_t>(state.range(1));
  Module_desc module = write_elf(file_offset, size);
  uint64_t offset = 0;
  side_by_side(
      state, size,
      [&] {
        reset_lists();
        regions_list.add(Region(module.start, module.end - 1, module_region_name, Region::Boot));
        register_elf_image(module, Region::Root, &offset, 0, 0);
      },
      [&] { load_elf_image(module, "[ROOTTASK]", offset); },
      [&] { memcpy(at(Segment_address), at(module.start + file_offset), size); });
  state.SetLabel(std::to_string(size >> 10) + " KiB, " +
                 (state.range(0) ? "unaligned source" : "aligned"));
}
BENCHMARK(BM_elf_segment_load)
    ->Args({0, 32 * MiB})
    ->Args({4, 32 * MiB})
    ->Args({0, 256 << 10})
    ->Args({4, 256 << 10})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- "-presetmem=": 1 GiB of free RAM

void BM_presetmem(benchmark::State& state)
{
  // The host's model of the processor would hash the gigabyte the fill cleans; on the board
  // the clean is the processor's, and instruction counts under QEMU measure it.
  Host_cpu::state().record_cache_ops = false;
  uint64_t size = Bank_2.last - Bank_2.first + 1;
  side_by_side(
      state, size, [] {}, [&] { verbose_memset(Bank_2.first, Bank_2.last, 0xa5); },
      [&] { memset(at(Bank_2.first), 0xa5, size); });
  state.SetLabel("1 GiB");
}
BENCHMARK(BM_presetmem)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// ---- region lists: the used-memory list filled to n regions

// n regions of one page each with a page between them, from the bottom of RAM.
void fill_used_list(unsigned n)
{
  reset_lists();
  for (unsigned i = 0; i < n; ++i) {
    uint64_t first = Bank_1.first + 2 * Page * i;
    regions_list.add(Region(first, first + Page - 1, "used", Region::Root));
  }
}

void region_list_args(benchmark::internal::Benchmark* b)
{
  for (int n : {25, 50, 100, 200, 299})
    b->Arg(n);
}

// Insertion before every region moves the whole list up one slot; removal moves it back.
void BM_region_add_first_and_remove(benchmark::State& state)
{
  fill_used_list(static_cast<unsigned>(state.range(0)));
  Region first(Bank_1.first - 2 * Page, Bank_1.first - Page - 1, "first", Region::Root);
  for (auto _ : state) {
    regions_list.add(first);
    regions_list.remove(regions_list.begin());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_region_add_first_and_remove)->Apply(region_list_args)->Complexity();

// The range lies in the last region: every search walks the whole list.
void BM_region_find_and_contains_last(benchmark::State& state)
{
  fill_used_list(static_cast<unsigned>(state.range(0)));
  Region last = regions_list.end()[-1];
  Region inside(last.begin() + 8, last.begin() + 15);
  for (auto _ : state) {
    benchmark::DoNotOptimize(regions_list.find(inside));
    benchmark::DoNotOptimize(regions_list.contains(inside));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_region_find_and_contains_last)->Apply(region_list_args)->Complexity();

// Cutting a hole into the last region splits it into two; the hole is then filled again
// by giving the two halves back their old shape.
void BM_region_sub_middle(benchmark::State& state)
{
  fill_used_list(static_cast<unsigned>(state.range(0)));
  Region last = regions_list.end()[-1];
  Region hole(last.begin() + 0x100, last.begin() + 0x1ff);
  for (auto _ : state) {
    regions_list.sub(hole);
    regions_list.remove(regions_list.end() - 1);
    regions_list.end()[-1].end(last.end());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_region_sub_middle)->Apply(region_list_args)->Complexity();

// n touching regions of one kind are added and merged into one.
void BM_region_add_n_and_optimize(benchmark::State& state)
{
  unsigned n = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    reset_lists();
    for (unsigned i = 0; i < n; ++i) {
      uint64_t first = Bank_1.first + Page * i;
      regions_list.add(Region(first, first + Page - 1, "used", Region::Root));
    }
    regions_list.optimize();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_region_add_n_and_optimize)->Apply(region_list_args)->Complexity();

// Every gap between the used pages is one page, the request two: the search steps over
// every used region before it fits behind the last.
void BM_find_free_ram(benchmark::State& state)
{
  fill_used_list(static_cast<unsigned>(state.range(0)));
  uint64_t expected = regions_list.end()[-1].end() + 1;
  for (auto _ : state) {
    uint64_t found = mem_manager->find_free_ram(2 * Page, 0, ~0ull, 12, ~0u);
    if (found != expected) {
      state.SkipWithError("find_free_ram did not find the block behind the used pages");
      break;
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_find_free_ram)->Apply(region_list_args)->Complexity();

// ---- the module sorter with n modules in ascending address order, as the image tool packs
// them: every insertion compares with every module sorted before it.

void BM_module_sorter(benchmark::State& state)
{
  unsigned n = static_cast<unsigned>(state.range(0));
  Test_boot_set set;
  set.load_address = Bank_1.first;
  set.header_offset = Page;
  for (unsigned i = 0; i < n; ++i) {
    Test_module m;
    m.name = "m" + std::to_string(i);
    m.address = Bank_1.first + 0x100000 + Page * i;
    m.size_override = 0x10;
    set.modules.push_back(m);
  }
  reset_lists();
  write_boot_set(set);
  init_modules_infos();
  Boot_modules_image_mode provider;
  for (auto _ : state) {
    reset_module_sorter();
    for (unsigned i = 0; i < n; ++i)
      provider.sorter_add(i);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_module_sorter)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Complexity();

} // namespace

int main(int argc, char** argv)
{
  map_touched(Bank_1, 0x28000000);
  map_touched(Bank_2, Bank_2.last - Bank_2.first + 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
