// The JSON documents of the image tool, in the schema the simulator's report uses.
#include "json_output.h"

#include <stdio.h>

#include <ostream>

#include "bootimage.h"
#include "json_writer.h"
#include "type_names.h"

namespace Bootimage
{

namespace
{

// Attributes become an array of key/value objects, not one object, so their order and repeated
// keys survive.
void attributes(Schema::Writer& json, char const* key, Attributes const& attrs)
{
  json.key(key).open_array();
  for (auto const& [k, v] : attrs)
    json.open_object().key("key").text(k).key("value").text(v).close();
  json.close();
}

// An empty list still writes the key, with an empty array.
void texts(Schema::Writer& json, char const* key, std::vector<std::string> const& lines)
{
  json.key(key).open_array();
  for (std::string const& l : lines)
    json.text(l);
  json.close();
}

// Writes one product's verdict as an object whose members depend on the outcome: boot details when
// bootable, the failing step when not, and a problem text for any other outcome. Warnings appear
// in all three cases.
void product(Schema::Writer& json, Verdict const& v)
{
  json.open_object().key("product").text(v.product.name).key("platform").text(v.product.platform);
  // The member is left out when the product has no such value. It is written as text with eight
  // hex digits: 0x1234 becomes "0x00001234".
  if (v.product.prr) {
    char prr[16];
    snprintf(prr, sizeof(prr), "0x%08x", *v.product.prr);
    json.key("prr").text(prr);
  }
  json.key("verdict").text(outcome_text(v.outcome));
  if (v.outcome == Outcome::Bootable) {
    json.key("kernel_entry").address(v.kernel_entry);
    // module_area_end is the last byte of the area, hence the + 1 for the size: 0x1000 to 0x1fff
    // gives 0x1000 bytes.
    if (v.has_module_area)
      json.key("module_area")
          .open_object()
          .range(v.module_area_begin, v.module_area_end - v.module_area_begin + 1)
          .close();
    json.key("free_ram").number(v.free_ram);
  } else if (v.outcome == Outcome::Not_bootable) {
    json.key("step").text(v.step).key("last_progress_line").text(v.last_progress_line);
    texts(json, "message", v.message);
    if (!v.reason.empty())
      json.key("reason").text(v.reason);
  } else {
    json.key("problem").text(v.problem);
  }
  texts(json, "warnings", v.warnings);
  if (!v.map.empty())
    json.key("map").text(v.map);
  json.close();
}

// Adds members to the object the caller has open and leaves it open, so verdicts_document can put
// the image name before them.
void verdicts_members(Schema::Writer& json, std::vector<Verdict> const& verdicts)
{
  json.key("bootable").boolean(all_bootable(verdicts)).key("products").open_array();
  for (Verdict const& v : verdicts)
    product(json, v);
  json.close();
}

std::string verdicts_document(std::string const& image, std::vector<Verdict> const& verdicts)
{
  Schema::Writer json("check");
  json.key("image").text(image);
  verdicts_members(json, verdicts);
  return json.finish();
}

} // namespace

// `check_json` is either empty or a finished JSON value; an empty one leaves the "check" member
// out altogether.
void print_json(Image_contents const& c, std::ostream& out, std::string const& check_json)
{
  Schema::Writer json("list");
  json.key("loader");
  // An empty platform means that no identity was read. It becomes null here, and loader_note,
  // which the text listing shows, is not part of the document.
  if (c.loader_platform.empty())
    json.null();
  else
    json.open_object()
        .key("platform")
        .text(c.loader_platform)
        .key("build")
        .text(c.loader_build)
        .close();
  json.key("loader_cmdline").text(c.loader_cmdline);
  attributes(json, "image_attributes", c.image_attrs);
  json.key("signed").boolean(c.is_signed);
  texts(json, "signers", c.signers);
  // Inserted as it is, without escaping, so the text has to be valid JSON already.
  if (!check_json.empty())
    json.key("check").raw(check_json);
  json.key("modules").open_array();
  for (Listed_module const& m : c.modules) {
    json.open_object().key("index").number(m.index).key("type").number(m.type);
    // The number is always written beside the name, so a type without a name can still be told
    // apart.
    json.key("type_name").text_or_null(module_type_name(m.type));
    json.key("name").text(m.name).key("size").number(m.size).key("offset").number(m.offset);
    json.key("cmdline").text(m.cmdline).key("md5").text(m.md5);
    attributes(json, "attributes", m.attrs);
    json.close();
  }
  json.close();
  out << json.finish();
}

void print_verdicts_json(std::string const& image, std::vector<Verdict> const& verdicts,
                         std::ostream& out)
{
  out << verdicts_document(image, verdicts);
}

// Unlike in the list document, "check" is always present: the full check document when `checked`
// is true, null otherwise. `verdicts` is ignored in the second case.
void print_pack_json(std::string const& output, bool written, bool checked,
                     std::vector<Verdict> const& verdicts, std::ostream& out)
{
  Schema::Writer json("pack");
  json.key("output").text(output).key("written").boolean(written).key("check");
  if (checked) {
    std::string check = verdicts_document(output, verdicts);
    // finish() returns a complete document; its last character is dropped before the text is
    // nested in this one.
    check.pop_back();
    json.raw(check);
  } else
    json.null();
  out << json.finish();
}

} // namespace Bootimage
