#pragma once

// The dialogs' icons, drawn when first asked for (the tree holds no binary
// image): the window icon, the report dialog's large icon, the details
// arrows and the wait box's icon.
//
// Threads: the Qt main thread.

#include <QIcon>
#include <QPixmap>

namespace crashpost::ui {

QIcon windowIcon();
// `size` x `size` pixels.
QPixmap reportIcon(int size);
QPixmap waitIcon(int size);
// The details switch's arrow: pointing down when the details are open.
QPixmap detailsArrow(bool open, int size);

}  // namespace crashpost::ui
