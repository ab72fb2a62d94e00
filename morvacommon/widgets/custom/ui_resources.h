#pragma once

// The pictures the base windows name by resource path (":/icon/icon.ico",
// the animation strips) are compiled into this library; a static library's
// resources must be registered by hand before the first lookup. Idempotent,
// GUI thread.
namespace cg::ui::custom {
void ensureUiResources();
}  // namespace cg::ui::custom
