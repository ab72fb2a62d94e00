#pragma once

// The names MVUiToolkit offers its users; everything else stays inside the
// library, which is built with hidden visibility.
#define MVUITOOLKIT_EXPORT __attribute__((visibility("default")))
