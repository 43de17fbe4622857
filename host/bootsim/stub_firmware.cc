/*
 * Answers UEFI calls of an emulated program from the host. The constructor maps the firmware's
 * memory and has build write host-made tables into it, with each function pointer aimed at a
 * breakpoint stub. A call thus stops the processor on a stub, and serve turns the stub's address
 * back into an entry of the services array. It runs the answer on the guest's registers and
 * memory, puts the status in X0 and resumes at the return address. The array's order therefore
 * ties stubs and answers together, while tables and pool fill their areas upwards and never give
 * space back.
 */
#include "stub_firmware.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "efi/efi.h"
#include "efi/tcg2.h"
#include "emulated_machine.h"

// The tables are filled in as host structs and copied byte for byte into the guest, so a host with
// narrower pointers would shift every field behind the first pointer.
static_assert(sizeof(void*) == 8, "the host's firmware records have the board's layout");

namespace
{

// Offsets in the code piece.
constexpr uint64_t Stubs = 0x1100;
// Tables start here and may grow up to Pool. The stubs in front of them have 0xf00 bytes, room for
// 960 breakpoints of four bytes.
constexpr uint64_t Data = 0x2000;
// The pool spans the offsets 0x10000 to 0x80000, which is 448 KiB for all AllocatePool calls of a
// run together, as nothing is ever reused.
constexpr uint64_t Pool = 0x10000;
constexpr uint64_t Pool_end = Stub_firmware::Code_room;
// The A64 BRK instruction with immediate 0. The immediate starts at bit 5, which is why build
// shifts the service number by that much.
constexpr uint32_t Brk = 0xd4200000;
// Bounds what one call can make the host read: code units for a console string, bytes for the text
// of a measured event.
constexpr unsigned Longest_string = 4096;

// Indexes the array of table addresses in build, so Table_count must stay last.
enum Table { Boot, Runtime, Con_out, Con_in, Tcg2, Table_count };

// What a firmware function does here.
enum Answer {
  Unexpected,      // EFI_UNSUPPORTED, and a harness error
  Handle_protocol, // the loaded image protocol on the image handle
  Allocate_pool,
  Free_pool,
  Not_found, // no variable, no handle of the kind asked for
  Output_string,
  Read_key_stroke,
  Get_memory_map,
  Allocate_pages,
  Set_watchdog_timer,
  Reset_system, // the end of the run, as the board resets
  Locate_protocol,
  Get_capability,
  Hash_log_extend_event,
};

// Dresses a guest address as a pointer so that it fits a field of a firmware record. The result
// means nothing in the host's address space and must never be dereferenced here; guest memory is
// reached through _machine.
template <typename T> T* guest(uint64_t address)
{
  return reinterpret_cast<T*>(address);
}

// The revision keeps the major number in the upper half and the minor number times ten in the
// lower, so 2 and 70 give 0x20046, UEFI 2.7.
EFI_TABLE_HEADER table_header(uint64_t signature, uint32_t size)
{
  EFI_TABLE_HEADER h{};
  h.Signature = signature;
  h.Revision = (2u << 16) | 70;
  h.HeaderSize = size;
  return h;
}

// The text is 36 characters and a terminator, which the 40 bytes hold.
std::string guid_text(EFI_GUID const& g)
{
  char text[40];
  snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
           g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return text;
}

} // namespace

// One firmware function: where its pointer sits (table and byte offset), and how serve answers it.
// Its index in the services array also fixes the address of its stub.
struct Stub_firmware::Service {
  char const* name;
  Table table;
  size_t offset;
  Answer answer;
};

namespace
{

// These macros take the slot's offset from the field of the real interface struct and its name
// from the same token, so the name in an error message cannot drift from the slot it describes.
#define BOOT(field, answer)                                                                        \
  {                                                                                                \
    "BootServices->" #field, Boot, offsetof(EFI_BOOT_SERVICES, field), answer                      \
  }
#define RUNTIME(field, answer)                                                                     \
  {                                                                                                \
    "RuntimeServices->" #field, Runtime, offsetof(EFI_RUNTIME_SERVICES, field), answer             \
  }
#define CON_OUT(field, answer)                                                                     \
  {                                                                                                \
    "ConOut->" #field, Con_out, offsetof(SIMPLE_TEXT_OUTPUT_INTERFACE, field), answer              \
  }
#define CON_IN(field, answer)                                                                      \
  {                                                                                                \
    "ConIn->" #field, Con_in, offsetof(SIMPLE_INPUT_INTERFACE, field), answer                      \
  }
#define TCG2(field, answer)                                                                        \
  {                                                                                                \
    "Tcg2->" #field, Tcg2, offsetof(Tcg2_protocol, field), answer                                  \
  }

// Every function the system table leads to, each with a breakpoint of its own.
Stub_firmware::Service const services[] = {
    BOOT(RaiseTPL, Unexpected),
    BOOT(RestoreTPL, Unexpected),
    BOOT(AllocatePages, Allocate_pages),
    BOOT(FreePages, Unexpected),
    BOOT(GetMemoryMap, Get_memory_map),
    BOOT(AllocatePool, Allocate_pool),
    BOOT(FreePool, Free_pool),
    BOOT(CreateEvent, Unexpected),
    BOOT(SetTimer, Unexpected),
    BOOT(WaitForEvent, Unexpected),
    BOOT(SignalEvent, Unexpected),
    BOOT(CloseEvent, Unexpected),
    BOOT(CheckEvent, Unexpected),
    BOOT(InstallProtocolInterface, Unexpected),
    BOOT(ReinstallProtocolInterface, Unexpected),
    BOOT(UninstallProtocolInterface, Unexpected),
    BOOT(HandleProtocol, Handle_protocol),
    BOOT(PCHandleProtocol, Unexpected),
    BOOT(RegisterProtocolNotify, Unexpected),
    BOOT(LocateHandle, Not_found),
    BOOT(LocateDevicePath, Unexpected),
    BOOT(InstallConfigurationTable, Unexpected),
    BOOT(LoadImage, Unexpected),
    BOOT(StartImage, Unexpected),
    BOOT(Exit, Unexpected),
    BOOT(UnloadImage, Unexpected),
    BOOT(ExitBootServices, Unexpected),
    BOOT(GetNextMonotonicCount, Unexpected),
    BOOT(Stall, Unexpected),
    BOOT(SetWatchdogTimer, Set_watchdog_timer),
    BOOT(ConnectController, Unexpected),
    BOOT(DisconnectController, Unexpected),
    BOOT(OpenProtocol, Unexpected),
    BOOT(CloseProtocol, Unexpected),
    BOOT(OpenProtocolInformation, Unexpected),
    BOOT(ProtocolsPerHandle, Unexpected),
    BOOT(LocateHandleBuffer, Unexpected),
    BOOT(LocateProtocol, Locate_protocol),
    BOOT(InstallMultipleProtocolInterfaces, Unexpected),
    BOOT(UninstallMultipleProtocolInterfaces, Unexpected),
    BOOT(CalculateCrc32, Unexpected),
    BOOT(CopyMem, Unexpected),
    BOOT(SetMem, Unexpected),
    BOOT(CreateEventEx, Unexpected),
    RUNTIME(GetTime, Unexpected),
    RUNTIME(SetTime, Unexpected),
    RUNTIME(GetWakeupTime, Unexpected),
    RUNTIME(SetWakeupTime, Unexpected),
    RUNTIME(SetVirtualAddressMap, Unexpected),
    RUNTIME(ConvertPointer, Unexpected),
    RUNTIME(GetVariable, Not_found),
    RUNTIME(GetNextVariableName, Unexpected),
    RUNTIME(SetVariable, Unexpected),
    RUNTIME(GetNextHighMonotonicCount, Unexpected),
    RUNTIME(ResetSystem, Reset_system),
    RUNTIME(UpdateCapsule, Unexpected),
    RUNTIME(QueryCapsuleCapabilities, Unexpected),
    RUNTIME(QueryVariableInfo, Unexpected),
    CON_OUT(Reset, Unexpected),
    CON_OUT(OutputString, Output_string),
    CON_OUT(TestString, Unexpected),
    CON_OUT(QueryMode, Unexpected),
    CON_OUT(SetMode, Unexpected),
    CON_OUT(SetAttribute, Unexpected),
    CON_OUT(ClearScreen, Unexpected),
    CON_OUT(SetCursorPosition, Unexpected),
    CON_OUT(EnableCursor, Unexpected),
    CON_IN(Reset, Unexpected),
    CON_IN(ReadKeyStroke, Read_key_stroke),
    TCG2(get_capability, Get_capability),
    TCG2(get_event_log, Unexpected),
    TCG2(hash_log_extend_event, Hash_log_extend_event),
    TCG2(submit_command, Unexpected),
    TCG2(get_active_pcr_banks, Unexpected),
    TCG2(set_active_pcr_banks, Unexpected),
    TCG2(get_result_of_set_active_pcr_banks, Unexpected),
};

// Shared by build, which writes this many stubs, and serve, which accepts only addresses within
// them.
constexpr unsigned Service_count = sizeof(services) / sizeof(services[0]);

// Finds the piece that holds the stub's code and checks that it is large enough. The reference
// points into `layout`, which must outlive it.
Firmware_layout::Piece const& code_piece(Firmware_layout::Layout const& layout)
{
  Firmware_layout::Piece const* code = layout.piece(Firmware_layout::Role::Code);
  if (!code)
    throw std::invalid_argument("the firmware layout has no place for the firmware's code");
  // Without a stack piece the stack shares this one, so the need grows from 0x80000 to 0x100000
  // bytes.
  uint64_t room = layout.piece(Firmware_layout::Role::Stack)
                      ? Stub_firmware::Code_room
                      : Stub_firmware::Code_room + Stub_firmware::Stack_room;
  // `last` is the piece's last byte, not the one after it, hence the + 1.
  if (code->last - code->first + 1 < room)
    throw std::invalid_argument("the firmware's highest range is too small for its code and "
                                "stack");
  return *code;
}

// The stack grows downwards, so it starts one past the last byte of its piece: a piece ending at
// 0x7fffffff gives 0x80000000.
uint64_t stack_top_of(Firmware_layout::Layout const& layout)
{
  Firmware_layout::Piece const* stack = layout.piece(Firmware_layout::Role::Stack);
  return (stack ? stack->last : code_piece(layout).last) + 1;
}

} // namespace

// Members are initialised in the order the class declares them, so _base must stay declared ahead
// of _next_data and _pool_next, which are computed from it. The image's range goes to the memory
// map with an inclusive end, hence the - 1.
Stub_firmware::Stub_firmware(Emulated_machine& machine, Setup const& setup)
    : tpm(setup.tpm_banks), _machine(machine), _layout(setup.layout),
      _map(setup.ram, setup.layout, {setup.image_base, setup.image_base + setup.image_size - 1}),
      _base(code_piece(setup.layout).first), _stack_top(stack_top_of(setup.layout)),
      _next_data(_base + Data), _pool_next(_base + Pool)
{
  // Firmware memory may already be part of the machine's RAM, and then it is not mapped again.
  // This has to precede build, which writes into it.
  for (Firmware_layout::Piece const& p : _layout.pieces)
    if (!machine.is_ram({p.first, p.last}) && !machine.map_ram({{p.first, p.last}}))
      throw std::runtime_error("cannot map the firmware's memory");
  build(setup);
}

// Cuts the stub's own areas out of the layout's pieces: the stack piece entirely, Code_room at the
// start of the code piece, and Stack_room at its end when the stack lives there too.
std::vector<Host_ram::Range> Stub_firmware::untouched() const
{
  std::vector<Host_ram::Range> out;
  for (Firmware_layout::Piece const& p : _layout.pieces) {
    if (p.role == Firmware_layout::Role::Stack)
      continue;
    uint64_t first = p.role == Firmware_layout::Role::Code ? p.first + Code_room : p.first;
    uint64_t last = p.last;
    if (p.role == Firmware_layout::Role::Code && !_layout.piece(Firmware_layout::Role::Stack))
      last = p.last - Stack_room;
    // A shared code piece of the least size, 0x100000 bytes from F, gives first F + 0x80000 and
    // last F + 0x7ffff, so nothing remains and no range is added.
    if (first <= last)
      out.push_back({first, last});
  }
  return out;
}

// Copies a record to the next free table space and returns its guest address. The following
// address is rounded up to 16: 24 bytes at 0x2000 move it to 0x2020. The check comes before the
// write, so a record that does not fit never spills into the pool.
uint64_t Stub_firmware::place(void const* bytes, uint64_t size)
{
  uint64_t at = _next_data;
  _next_data = (at + size + 15) & ~uint64_t(15);
  if (_next_data > _base + Pool)
    throw std::logic_error("the firmware's tables outgrew their room");
  _machine.write(at, bytes, size);
  return at;
}

// Records go in from the bottom up, because each one stores the addresses of those it points to
// and is copied as it stands at that moment. The system table thus follows the services, consoles
// and configuration table, and the loaded image record follows the system table.
void Stub_firmware::build(Setup const& setup)
{
  uint64_t tables[Table_count];
  EFI_BOOT_SERVICES boot{};
  boot.Hdr = table_header(EFI_BOOT_SERVICES_SIGNATURE, sizeof(boot));
  tables[Boot] = place(boot);
  EFI_RUNTIME_SERVICES runtime{};
  runtime.Hdr = table_header(EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(runtime));
  tables[Runtime] = place(runtime);

  // gnu-efi's Print reads the console's mode.
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  mode.MaxMode = 1;
  mode.Attribute = EFI_LIGHTGRAY;
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  con_out.Mode = guest<SIMPLE_TEXT_OUTPUT_MODE>(place(mode));
  tables[Con_out] = _con_out = place(con_out);
  SIMPLE_INPUT_INTERFACE con_in{};
  tables[Con_in] = _con_in = place(con_in);
  Tcg2_protocol tcg2{};
  tables[Tcg2] = place(tcg2);
  // The table itself is placed in either case, as the loop below writes function pointers into it.
  // Without banks _tcg2 stays 0, and locate_protocol then reports the protocol as not found.
  if (setup.tpm_banks)
    _tcg2 = tables[Tcg2];

  // Gives each service its stub and overwrites the null pointer in the table already placed.
  // AllocatePages, index 2, gets the instruction 0xd4200040 at _base + 0x1108, and that address
  // goes into its slot. The number in the instruction is informative only, since serve works from
  // the address.
  for (unsigned i = 0; i < Service_count; ++i) {
    uint64_t stub = _base + Stubs + 4 * i;
    uint32_t brk = Brk | (i << 5);
    _machine.write(stub, &brk, sizeof(brk));
    _machine.write(tables[services[i].table] + services[i].offset, &stub, sizeof(stub));
  }

  static char16_t const vendor[] = u"bootsim";
  // Only the signature is filled in and the rest is zero. The sizes are those of the ACPI 2.0 and
  // ACPI 1.0 root pointers.
  uint8_t rsdp_20[36] = "RSD PTR ";
  uint8_t rsdp_10[20] = "RSD PTR ";
  std::vector<EFI_CONFIGURATION_TABLE> config;
  // "2" lists both root pointers, the newer first, and "1" only the older one. With "none" the
  // list is empty, so the system table keeps a count of 0 and a null pointer.
  if (setup.acpi == "2")
    config.push_back({ACPI_20_TABLE_GUID, guest<void>(place(rsdp_20))});
  if (setup.acpi != "none")
    config.push_back({ACPI_TABLE_GUID, guest<void>(place(rsdp_10))});

  EFI_SYSTEM_TABLE st{};
  st.Hdr = table_header(EFI_SYSTEM_TABLE_SIGNATURE, sizeof(st));
  st.FirmwareVendor = guest<CHAR16>(place(vendor, sizeof(vendor)));
  st.FirmwareRevision = 1;
  st.ConIn = guest<SIMPLE_INPUT_INTERFACE>(_con_in);
  st.ConOut = guest<SIMPLE_TEXT_OUTPUT_INTERFACE>(_con_out);
  st.StdErr = st.ConOut;
  st.RuntimeServices = guest<EFI_RUNTIME_SERVICES>(tables[Runtime]);
  st.BootServices = guest<EFI_BOOT_SERVICES>(tables[Boot]);
  st.NumberOfTableEntries = config.size();
  if (!config.empty())
    st.ConfigurationTable = guest<EFI_CONFIGURATION_TABLE>(
        place(config.data(), config.size() * sizeof(EFI_CONFIGURATION_TABLE)));
  _system_table = place(st);

  // The handle only needs to be an address no other handle has.
  uint64_t handle_object = 0;
  _image_handle = place(handle_object);
  EFI_LOADED_IMAGE loaded{};
  loaded.Revision = EFI_IMAGE_INFORMATION_REVISION;
  loaded.SystemTable = guest<EFI_SYSTEM_TABLE>(_system_table);
  loaded.ImageBase = guest<void>(setup.image_base);
  loaded.ImageSize = setup.image_size;
  loaded.ImageCodeType = EfiLoaderCode;
  loaded.ImageDataType = EfiLoaderData;
  _loaded_image = place(loaded);
}

// Each byte becomes one key. Reading it as unsigned keeps a byte such as 0xe9 from being
// sign-extended to 0xffe9 in the 16-bit queue.
void Stub_firmware::queue_keys(std::string const& keys)
{
  for (unsigned char c : keys)
    _keys.push_back(c);
}

// The argument `n` of the intercepted call, counted from 0, as the AArch64 calling convention
// passes the first eight in X0 to X7. It is valid only until serve stores the status in X0.
uint64_t Stub_firmware::arg(unsigned n)
{
  return _machine.reg(UC_ARM64_REG_X0 + static_cast<int>(n));
}

// Maps `pc` to a service by its distance from the first stub: _base + 0x1108 is 8 bytes in, so
// index 2. The lower bound is tested first because the subtraction is unsigned and would wrap.
bool Stub_firmware::serve(uint64_t pc)
{
  uint64_t stubs = _base + Stubs;
  if (pc < stubs || pc >= stubs + 4 * Service_count || (pc - stubs) % 4)
    return false;
  Service const& s = services[(pc - stubs) / 4];
  uint64_t status = EFI_UNSUPPORTED;
  switch (s.answer) {
  // The run goes on with EFI_UNSUPPORTED in the caller's hands; the counter is what keeps a record
  // of the call.
  case Unexpected:
    ++harness_errors;
    fprintf(stderr,
            "bootsim: harness error: the loader called %s, which the stub firmware "
            "does not serve\n",
            s.name);
    break;
  case Handle_protocol:
    status = handle_protocol();
    break;
  case Allocate_pool:
    status = allocate_pool();
    break;
  // The pool only grows, so there is nothing to give back.
  case Free_pool:
    status = EFI_SUCCESS;
    break;
  case Not_found:
    status = EFI_NOT_FOUND;
    break;
  case Output_string:
    status = output_string();
    break;
  case Read_key_stroke:
    status = read_key_stroke();
    break;
  case Get_memory_map:
    status = get_memory_map();
    break;
  case Allocate_pages:
    status = allocate_pages();
    break;
  // Only the timeout in the first argument counts here, and 0 means disarmed.
  case Set_watchdog_timer:
    watchdog_seconds = arg(0);
    status = EFI_SUCCESS;
    break;
  case Reset_system:
    _machine.stop(Emulated_machine::Stop::Reboot, arg(0));
    break;
  case Locate_protocol:
    status = locate_protocol();
    break;
  case Get_capability:
    status = get_capability();
    break;
  case Hash_log_extend_event:
    status = hash_log_extend_event();
    break;
  }
  // The status goes in after the handlers have run, as X0 is also their first argument. The stub
  // holds no return instruction, so moving the program counter to the link register X30 is what
  // ends the call; otherwise the processor would meet the same breakpoint again.
  _machine.set_reg(UC_ARM64_REG_X0, status);
  _machine.set_reg(UC_ARM64_REG_PC, _machine.reg(UC_ARM64_REG_X30));
  return true;
}

// Answers just one pairing, the image handle with the loaded image protocol, by storing the
// record's address where the third argument points. Any other handle or GUID is counted as a
// harness error, unlike an unknown protocol in locate_protocol.
uint64_t Stub_firmware::handle_protocol()
{
  EFI_GUID loaded_image = EFI_LOADED_IMAGE_PROTOCOL_GUID, asked;
  std::vector<uint8_t> bytes = _machine.read(arg(1), sizeof(asked));
  memcpy(&asked, bytes.data(), sizeof(asked));
  if (arg(0) != _image_handle || memcmp(&asked, &loaded_image, sizeof(asked)) != 0) {
    fprintf(stderr, "bootsim: harness error: HandleProtocol asks handle %#llx for %s\n",
            static_cast<unsigned long long>(arg(0)), guid_text(asked).c_str());
    ++harness_errors;
    return EFI_UNSUPPORTED;
  }
  _machine.write(arg(2), &_loaded_image, sizeof(_loaded_image));
  return EFI_SUCCESS;
}

// Hands out the pool front to back and ignores the memory type in the first argument. A request of
// 20 bytes at offset 0x10000 moves the next one to 0x10020.
uint64_t Stub_firmware::allocate_pool()
{
  uint64_t size = arg(1), at = _pool_next;
  // Compares with the room left instead of adding size to the address, which a huge size could
  // overflow.
  if (size > _base + Pool_end - at)
    return EFI_OUT_OF_RESOURCES;
  _pool_next = (at + size + 15) & ~uint64_t(15);
  _machine.write(arg(2), &at, sizeof(at));
  return EFI_SUCCESS;
}

// Reads one little-endian code unit at a time, so it touches no guest memory behind the
// terminator. A string longer than Longest_string is cut there and still reported as shown.
uint64_t Stub_firmware::output_string()
{
  uint64_t at = arg(1);
  for (unsigned i = 0; i < Longest_string; ++i, at += 2) {
    std::vector<uint8_t> unit = _machine.read(at, 2);
    char16_t c = static_cast<char16_t>(unit[0] | (unit[1] << 8));
    if (!c)
      break;
    if (on_console)
      on_console(c);
  }
  return EFI_SUCCESS;
}

// Counts reads that find the queue empty, so that a program polling for a key that will not come
// ends the run. With stop_when_idle at 3 the third such read in a row stops the machine; at 0 the
// count is never made.
uint64_t Stub_firmware::read_key_stroke()
{
  if (_keys.empty()) {
    if (stop_when_idle && ++_idle_reads >= stop_when_idle)
      _machine.stop(Emulated_machine::Stop::Keys_exhausted);
    return EFI_NOT_READY;
  }
  _idle_reads = 0;
  // The scan code is 0 and the character carries the key, so special keys such as arrows cannot be
  // expressed.
  EFI_INPUT_KEY key{0, _keys.front()};
  _keys.pop_front();
  _machine.write(arg(1), &key, sizeof(key));
  return EFI_SUCCESS;
}

// Follows UEFI's two-step use: a caller may ask with too small a buffer, learn the size and call
// again. The size is therefore written back before the check, and the other outputs only once the
// map fits.
uint64_t Stub_firmware::get_memory_map()
{
  std::vector<uint8_t> bytes = _map.descriptors(Firmware_layout::Descriptor_size);
  uint64_t room = 0;
  std::vector<uint8_t> size_bytes = _machine.read(arg(0), sizeof(room));
  memcpy(&room, size_bytes.data(), sizeof(room));
  // The key is taken together with the descriptors, with no change to the map in between, so the
  // two belong to the same state.
  uint64_t size = bytes.size(), key = _map.key(),
           descriptor_size = Firmware_layout::Descriptor_size;
  uint32_t version = EFI_MEMORY_DESCRIPTOR_VERSION;
  _machine.write(arg(0), &size, sizeof(size));
  if (room < size)
    return EFI_BUFFER_TOO_SMALL;
  _machine.write(arg(1), bytes.data(), bytes.size());
  _machine.write(arg(2), &key, sizeof(key));
  _machine.write(arg(3), &descriptor_size, sizeof(descriptor_size));
  _machine.write(arg(4), &version, sizeof(version));
  return EFI_SUCCESS;
}

// Serves only claims at an address the caller names. That address is read through the fourth
// argument and not written back, and the memory map decides whether the pages are granted.
uint64_t Stub_firmware::allocate_pages()
{
  if (arg(0) != AllocateAddress) {
    fprintf(stderr, "bootsim: harness error: AllocatePages of kind %llu, not AllocateAddress\n",
            static_cast<unsigned long long>(arg(0)));
    ++harness_errors;
    return EFI_UNSUPPORTED;
  }
  uint64_t address = 0;
  std::vector<uint8_t> bytes = _machine.read(arg(3), sizeof(address));
  memcpy(&address, bytes.data(), sizeof(address));
  return _map.allocate_address(address, arg(2), static_cast<EFI_MEMORY_TYPE>(arg(1)));
}

// Knows the TCG2 protocol alone, and only when the run has a TPM. A miss is an ordinary answer, so
// it does not count as a harness error.
uint64_t Stub_firmware::locate_protocol()
{
  EFI_GUID tcg2 = EFI_TCG2_PROTOCOL_GUID, asked;
  std::vector<uint8_t> bytes = _machine.read(arg(0), sizeof(asked));
  memcpy(&asked, bytes.data(), sizeof(asked));
  if (!_tcg2 || memcmp(&asked, &tcg2, sizeof(asked)) != 0)
    return EFI_NOT_FOUND;
  _machine.write(arg(2), &_tcg2, sizeof(_tcg2));
  return EFI_SUCCESS;
}

// The first byte of the caller's record says how large it is, so it is read alone before anything
// is written there. A record that is too small stays as it was.
uint64_t Stub_firmware::get_capability()
{
  std::vector<uint8_t> size = _machine.read(arg(1), 1);
  Tcg2_boot_service_capability capability{};
  if (size[0] < sizeof(capability))
    return EFI_BUFFER_TOO_SMALL;
  capability.size = sizeof(capability);
  capability.structure_version = {1, 1};
  capability.protocol_version = {1, 1};
  capability.hash_algorithm_bitmap = 0xf;
  capability.supported_event_logs = 2;
  capability.tpm_present_flag = 1;
  // Agrees with the four bits set in hash_algorithm_bitmap, while the active banks are whatever
  // the run's TPM was set up with.
  capability.number_of_pcr_banks = 4;
  capability.active_pcr_banks = tpm.banks();
  _machine.write(arg(1), &capability, sizeof(capability));
  return EFI_SUCCESS;
}

// Takes flags, data address, data length and event record from the second to the fifth argument.
// The record is checked in full before the log changes, so a refused call leaves no event and
// extends no PCR.
uint64_t Stub_firmware::hash_log_extend_event()
{
  Tcg2_event event;
  std::vector<uint8_t> bytes = _machine.read(arg(4), sizeof(event));
  memcpy(&event, bytes.data(), sizeof(event));
  // event.size counts the fixed part as well as the text, so it must be at least sizeof(event)
  // before the subtraction, which would otherwise wrap. Nonzero flags are refused, as none of them
  // is implemented.
  if (arg(1) || !arg(2) || event.header.header_size != sizeof(Tcg2_event_header) ||
      event.header.header_version != Tcg2_event_header_version || event.size < sizeof(event) ||
      event.size - sizeof(event) > Longest_string || event.header.pcr_index >= Pcr_log::Pcr_count)
    return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> text = _machine.read(arg(4) + sizeof(event), event.size - sizeof(event));
  uint64_t data = arg(2), size = arg(3);
  // Passes the measured data as a reader instead of one buffer, so a large image never needs a
  // full copy on the host. With 2.5 MiB the reader delivers pieces of 1, 1 and 0.5 MiB, and with a
  // size of 0 none. It keeps no position between calls, so each call starts at the beginning of
  // the data.
  tpm.extend(event.header.pcr_index, event.header.event_type, std::string(text.begin(), text.end()),
             size, [&](std::function<void(uint8_t const*, size_t)> const& take) {
               constexpr uint64_t Piece = 1 << 20;
               for (uint64_t at = 0; at < size; at += Piece) {
                 std::vector<uint8_t> bytes = _machine.read(data + at, std::min(Piece, size - at));
                 take(bytes.data(), bytes.size());
               }
             });
  return EFI_SUCCESS;
}
