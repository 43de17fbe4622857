// The module table as the image tool appends it: the input is the loaded image from its
// first byte, which holds the image info record. The run does what the boot does with the
// table: init_modules_infos, reserve, the lookups by role and node, and construct_mbi,
// which moves the modules out of the image into RAM and builds the module information
// block.
#include <vector>

#include "boot/startup.h"
#include "fuzz_support.h"
#include "modules/image_info.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if (size < sizeof(Image_info))
    return 0;
  std::vector<uint8_t> image(data, data + size);
  Fuzz::begin_run();
  Fuzz::use_as_loader_image(image);
  Fuzz::run([] {
    init_modules_infos();
    Boot_modules_image_mode* mods = plat->modules();
    mods->reserve();
    for (uint32_t type = 0; type < 8; ++type)
      for (uint32_t node = 0; node < 3; ++node)
        mods->find_module(type, node);
    for (uint32_t i = 0; i < mods->num_modules(); ++i)
      mods->module(i, true);
    mods->construct_mbi(module_target_address, internal_modules);
  });
  return 0;
}
