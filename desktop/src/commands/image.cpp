/*
 * Turns pictures that a page hands over as raw RGBA, as encoded bytes or as a path into resources
 * of that page, and reads them back by resource id. Decoding and file reading run on the blocking
 * pool, which also adds the finished image to the page's table; raw pixels are checked and added
 * in the coroutine itself. The reading commands and the icon conversion look the id up on each
 * call and hold a shared pointer while they use the image. An image has no setters, so its pixels
 * stay as they were made.
 */
#include "commands/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands/base64.hpp"
#include "commands/fs.hpp"
#include "error/error.hpp"
#include "runtime/runtime.hpp"
#include "shell/command_args.hpp"
#include "shell/page_link.hpp"
#include "shell/resources.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::shell {
namespace {

// 8-bit RGBA, rows without gaps.
class Image final : public Resource {
 public:
  // Nothing is checked here: the maker must hand over exactly width × height × 4 bytes, as
  // image_new tests and as the row copy in image_of produces.
  Image(std::uint32_t width, std::uint32_t height, std::string rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::string& rgba() const { return rgba_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::string rgba_;
};

// `name` stays the Expected after the check, so later uses write `*name`. It leaves with
// co_return, so it fits coroutines alone, and it is several statements, so it cannot be the body
// of an unbraced if.
#define BRINDLE_TRY_ARG(name, expr) \
  auto name = (expr);               \
  if (!name) co_return error::unexpected(std::move(name.error()))

// A decoded picture as RGBA, whatever its channels.
std::shared_ptr<Image> image_of(GdkPixbuf* decoded) {
  // This makes a new pixbuf even when there is alpha already, hence the unref below. FALSE means
  // that no colour is turned transparent; a picture without alpha becomes opaque.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba);
  const int height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string bytes;
  // Widened before multiplying: 30000 × 30000 × 4 is 3.6 billion, more than an int holds.
  bytes.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  // Rows are padded to the row stride, the last one excepted.
  for (int row = 0; row < height; ++row) {
    // The offset goes by stride and the length by width: with width 3 and stride 16, row 1 starts
    // at byte 16 and gives 12 bytes.
    bytes.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(row) * stride,
                 static_cast<std::size_t>(width) * 4);
  }
  g_object_unref(rgba);
  return std::make_shared<Image>(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                 std::move(bytes));
}

// The picture in `bytes`, or gdk-pixbuf's text of why it is none.
error::Expected<std::shared_ptr<Image>, std::string> decode(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                               &error) != FALSE;
  // Closed in any case, so that the loader does not complain when it goes.
  GError* close_error = nullptr;
  // After a failed write the close error is not asked for, so the write's error is the one
  // reported.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr) != FALSE;
  GError* failure = error != nullptr ? error : close_error;
  // The loader keeps ownership of this pixbuf, so image_of has to copy the pixels before the
  // loader is released below.
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // A placeholder that one of the two branches replaces, so that the errors and the loader are
  // released on a single path.
  error::Expected<std::shared_ptr<Image>, std::string> out = error::unexpected(std::string());
  if (decoded != nullptr) {
    out = image_of(decoded);
  } else {
    out = error::unexpected(std::string(failure != nullptr ? failure->message : "Unrecognized image file format"));
  }
  if (error != nullptr) g_error_free(error);
  if (close_error != nullptr) g_error_free(close_error);
  g_object_unref(loader);
  return out;
}

CommandAnswer add_image(ResourceTable& table, error::Expected<std::shared_ptr<Image>, std::string> image) {
  if (!image) return error::unexpected(std::move(image.error()));
  return std::to_string(table.add(std::move(*image)));
}

// Accepts 1 to 536870911 (2147483647 / 4, rounded down), so the cast at the end loses nothing.
ArgResult<std::uint32_t> dimension(const CommandArgs& args, std::string_view member) {
  auto value = args.unsigned_number(member);
  if (!value) return error::unexpected(std::move(value.error()));
  // gdk-pixbuf counts in int; a row of RGBA must fit one too.
  if (*value == 0 || *value > static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4)) {
    return error::unexpected(args.invalid(member, kExpectedPositive));
  }
  return static_cast<std::uint32_t>(*value);
}

runtime::Task<CommandAnswer> image_new(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(encoded, args.text("rgba"));
  BRINDLE_TRY_ARG(width, dimension(args, "width"));
  BRINDLE_TRY_ARG(height, dimension(args, "height"));
  auto rgba = base64_decode(*encoded);
  if (!rgba) co_return error::unexpected(args.invalid("rgba", kExpectedBase64));
  // Widened to 64 bits: both sides are below 2^29, so the product stays below 2^60. A 2 × 3 image
  // needs exactly 24 bytes.
  if (static_cast<std::uint64_t>(rgba->size()) != std::uint64_t{*width} * *height * 4) {
    co_return error::unexpected(args.invalid("rgba", kExpectedRgbaLength));
  }
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
  co_return std::to_string(table->add(std::make_shared<Image>(*width, *height, std::move(*rgba))));
}

runtime::Task<CommandAnswer> image_from_bytes(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(encoded, args.text("bytes"));
  auto bytes = base64_decode(*encoded);
  if (!bytes) co_return error::unexpected(args.invalid("bytes", kExpectedBase64));
  // Tested before the work is queued, because the lambda uses the page's table without a test of
  // its own.
  if (resources_of(call.origin.page) == nullptr) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
  auto work = [page = call.origin.page, bytes = std::move(*bytes)]() -> CommandAnswer {
    return add_image(page->resources(), decode(bytes));
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

runtime::Task<CommandAnswer> image_from_path(CommandCall call) {
  CommandArgs args(call);
  BRINDLE_TRY_ARG(path, args.text("path"));
  if (resources_of(call.origin.page) == nullptr) co_return error::unexpected(fmt::format(kNeedsWebview, args.command()));
  // The whole call goes along because read_judged_file takes the judged path, index 0, from it;
  // `path` is what the error text names.
  auto work = [call, page = call.origin.page, command = args.command(), path = std::move(*path)]() -> CommandAnswer {
    auto bytes = read_judged_file(call, 0, path);
    if (!bytes) return error::unexpected(whole_file_failure(command, path, bytes.error()));
    return add_image(page->resources(), decode(*bytes));
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

// The page's image that the call's `rid` names.
error::Expected<std::shared_ptr<Image>, std::string> image_of(const CommandCall& call) {
  CommandArgs args(call);
  auto rid = args.rid();
  if (!rid) return error::unexpected(std::move(rid.error()));
  auto* table = resources_of(call.origin.page);
  if (table == nullptr) return error::unexpected(invalid_resource(*rid));
  return table->get<Image>(*rid);
}

// Answers with a JSON string of base64, a third longer than the pixels: the 24 bytes of a 2 × 3
// image become 32 characters.
runtime::Task<CommandAnswer> image_rgba(CommandCall call) {
  auto image = image_of(call);
  if (!image) co_return error::unexpected(std::move(image.error()));
  co_return utils::json_quote(base64_encode((*image)->rgba()));
}

runtime::Task<CommandAnswer> image_size(CommandCall call) {
  auto image = image_of(call);
  if (!image) co_return error::unexpected(std::move(image.error()));
  utils::JsonWriter out;
  out.begin_object().field("width", (*image)->width()).field("height", (*image)->height()).end_object();
  co_return out.take();
}

#undef BRINDLE_TRY_ARG

}  // namespace

// Copies the pixels, so the icon does not depend on the image resource afterwards. Both sides fit
// an int, since dimension() and gdk-pixbuf keep them there.
ShellResult<Icon> icon_of_image(const ResourceTable& table, std::uint64_t rid) {
  auto image = table.get<Image>(rid);
  if (!image) return error::unexpected(std::move(image.error()));
  const auto& bytes = (*image)->rgba();
  return Icon{.width = static_cast<int>((*image)->width()),
              .height = static_cast<int>((*image)->height()),
              .rgba = std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

CommandTable image_commands() {
  CommandTable table;
  table["plugin:image|new"] = image_new;
  table["plugin:image|from_bytes"] = image_from_bytes;
  table["plugin:image|from_path"] = image_from_path;
  table["plugin:image|rgba"] = image_rgba;
  table["plugin:image|size"] = image_size;
  return table;
}

}  // namespace brindle::desktop::shell
