/*
 * Holds the fixed texts and line numbers that identify the loader's assertions. Each constant in
 * Site fills one Assertion_site with the condition as text, a source path, a line and a function
 * signature. Nothing here evaluates a condition, and the line is a literal that does not follow
 * the code when it moves.
 */
#pragma once

// Every assertion of the loader, as its failure names it. The kernel-side tooling matches
// on the source path, line and function text of a failed assertion, so those texts are the
// loader's interface and stand here once, not at the call.
struct Assertion_site {
  // The constants below fill these fields by position. expression and path have the same type, so
  // swapping them would still compile.
  char const* expression;
  char const* path;
  unsigned line;
  char const* function;
};

namespace Site
{

constexpr char const Region_path[] = "pkg/bootstrap/server/src/region";
constexpr char const Startup_path[] = "pkg/bootstrap/server/src/startup";
constexpr char const Boot_modules_path[] = "pkg/bootstrap/server/src/boot_modules";

// Adjacent literals join into one string, so the blank ending a piece belongs to the signature:
// "short int, " and "bool)" give "short int, bool)".
constexpr Assertion_site Region_constructor{
    "_begin <= _end", Region_path, 71,
    "Region::Region(long long unsigned int, long long unsigned int, const char*, Type, short int, "
    "bool)"};
constexpr Assertion_site Region_start_size{
    "size > 0", Region_path, 100,
    "static Region Region::start_size(long long unsigned int, long unsigned int, const char*, "
    "Type, short int, bool)"};
// The condition text equals the constructor's and the end setter's; line (71, 163, 170) and
// function tell the three apart.
constexpr Assertion_site Region_set_begin{"_begin <= _end", Region_path, 163,
                                          "void Region::begin(long long unsigned int)"};
constexpr Assertion_site Region_set_end{"_begin <= _end", Region_path, 170,
                                        "void Region::end(long long unsigned int)"};
constexpr Assertion_site Module_count{"mbi->mods_count <= 128", Startup_path, 824,
                                      "void startup(const char*)"};
constexpr Assertion_site Current_node{"plat->current_node() == first_node", Startup_path, 825,
                                      "void startup(const char*)"};
constexpr Assertion_site Preset_range{
    "begin <= end", Startup_path, 440,
    "void verbose_memset(long unsigned int, long unsigned int, vq_uint8_t)"};
// The mask keeps the low three address bits, so the condition holds for multiples of 8: 0x1008
// passes, 0x1004 leaves 4.
constexpr Assertion_site Module_header_alignment{
    "(reinterpret_cast<unsigned long>(mod_header) & 7ul) == 0", Boot_modules_path, 394,
    "void init_modules_infos()"};
constexpr Assertion_site Block_module_count{
    "mod_count >= 1", Boot_modules_path, 750,
    "virtual vqutil_vqmod_info* Boot_modules_image_mode::construct_mbi(long unsigned int, const "
    "Internal_module_list&)"};
constexpr Assertion_site Descriptors_behind_page{
    "(unsigned long)md - (unsigned long)vqi >= sizeof(*vqi)", "pkg/bootstrap/server/src/init_kip",
    40,
    "void init_kip(vq_kernel_info_t*, boot_info_t*, vqutil_vqmod_info*, Region_list*, "
    "Region_list*)"};
constexpr Assertion_site Kernel_type_known{
    "kernel_type != EL_Support::Unknown", "pkg/bootstrap/server/src/ARCH-arm64/platform", 63,
    "virtual void Platform_arm::setup_kernel_config(vq_kernel_info_t*)"};

} // namespace Site
