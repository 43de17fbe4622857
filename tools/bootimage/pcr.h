#pragma once
// What the loader measures of an image into the TPM, predicted from the image alone: the
// events a verifier replays and the values PCR 8 and PCR 9 hold after them, per bank.
#include <iosfwd>
#include <string>
#include <vector>

#include "bootimage.h"
#include "env/pcr_log.h"

namespace Bootimage
{

class Loaded_image;

// The loader's events for the image, extended from zero in the banks of `banks` (the
// firmware's bank bits).
Pcr_log predict_measurements(Loaded_image const& image, Image_contents const& contents,
                             uint32_t banks);

// The PCR values and the events as text, or as the JSON document "pcr".
void print_measurements(Pcr_log const& log, std::string const& image, bool json, std::ostream& out);

} // namespace Bootimage
