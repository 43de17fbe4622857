#pragma once
// The "measurements" member of bootsim's report and of the image tool's prediction: the
// active banks, every event as a verifier replays it, and the values of PCR 8 and PCR 9.
#include "env/pcr_log.h"
#include "json_writer.h"

inline void write_measurements(Schema::Writer& json, Pcr_log const& log)
{
  json.key("measurements").open_object().key("banks").open_array();
  for (Pcr_bank const& b : log.active())
    json.text(b.name);
  json.close().key("events").open_array();
  for (Pcr_log::Event const& e : log.events()) {
    json.open_object().key("pcr").number(e.pcr).key("type").number(e.type);
    json.key("text").text(e.text).key("size").number(e.size).key("digests").open_object();
    for (auto const& [bank, digest] : e.digests)
      json.key(bank.c_str()).text(hex_bytes(digest));
    json.close().close();
  }
  json.close().key("pcrs").open_object();
  for (Pcr_bank const& b : log.active()) {
    json.key(b.name).open_object();
    json.key("8").text(hex_bytes(log.pcr(b.name, 8))).key("9").text(hex_bytes(log.pcr(b.name, 9)));
    json.close();
  }
  json.close().close();
}
