/*
 * Hands Qt Designer the toolkit's widget factories from function-local statics that all plugin
 * instances in the process share.
 */
#include "launcher/uitoolkit/panekit_plugin.h"

#include <memory>
#include <vector>

#include "launcher/uitoolkit/auto_elide_label.h"

namespace {

// Built on first use and kept until the library is unloaded.
const QList<QDesignerCustomWidgetInterface*>& widgetFactories() {
    static std::vector<std::unique_ptr<QDesignerCustomWidgetInterface>> owned;
    // Constructed after `owned`, so destroyed before it: the raw pointers never outlive the
    // factories. The lambda runs once, so no factory is added twice.
    static const QList<QDesignerCustomWidgetInterface*> list = [] {
        owned.push_back(std::make_unique<PaneKitWidgetPlugin<UiToolkit::AutoElideLabel>>(
            QStringLiteral("AutoElideLabel"), false));
        QList<QDesignerCustomWidgetInterface*> l;
        for (auto& f : owned) l.append(f.get());
        return l;
    }();
    return list;
}

}  // namespace

PaneKitPlugin::PaneKitPlugin(QObject* parent) : QObject(parent) {}

QList<QDesignerCustomWidgetInterface*> PaneKitPlugin::customWidgets() const { return widgetFactories(); }
