/*
 * Loads the built toolkit library the way Qt Designer does, through QPluginLoader, and follows the
 * chain from metadata to plugin object, collection, factory and finally a live label. Each step
 * needs the one before it, so the pointers and the list size are asserted fatally.
 */
#include "launcher/uitoolkit/panekit_plugin.h"

#include <QJsonObject>
#include <QPluginLoader>
#include <QWidget>

#include <gtest/gtest.h>

#include "launcher/uitoolkit/auto_elide_label.h"
#include "launcher/uitoolkit/uitoolkit_test_support.h"

namespace UiToolkit {
namespace {

TEST(PaneKitPluginTest, DesignerFindsTheElidedLabelInTheLibrary) {
    ASSERT_NE(testing::xvfbApplication(), nullptr);
    QPluginLoader loader(QStringLiteral(UITOOLKIT_LIBRARY));
    // The metadata is readable before instance() creates the plugin object.
    EXPECT_EQ(loader.metaData().value("IID").toString(),
              "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface");
    EXPECT_EQ(loader.metaData().value("className").toString(), "PaneKitPlugin");
    QObject* instance = loader.instance();
    ASSERT_NE(instance, nullptr) << loader.errorString().toStdString();
    auto* collection = qobject_cast<QDesignerCustomWidgetCollectionInterface*>(instance);
    ASSERT_NE(collection, nullptr);

    const auto widgets = collection->customWidgets();
    ASSERT_EQ(widgets.size(), 1);
    QDesignerCustomWidgetInterface* label = widgets.first();
    EXPECT_EQ(label->name(), "AutoElideLabel");
    EXPECT_EQ(label->group(), "PaneKitCustomWidget");
    EXPECT_FALSE(label->isContainer());
    // PaneKitWidgetPlugin does not override domXml(), so this is Qt's default, built from name()
    // with the object name in lower case.
    EXPECT_EQ(label->domXml(), "<widget class=\"AutoElideLabel\" name=\"autoelidelabel\"/>");
    // The factory is shared library-wide, so this holds only while nothing earlier in the process
    // has initialised it.
    EXPECT_FALSE(label->isInitialized());
    label->initialize(nullptr);
    EXPECT_TRUE(label->isInitialized());

    QWidget parent;
    QWidget* made = label->createWidget(&parent);
    auto* elide = qobject_cast<AutoElideLabel*>(made);
    ASSERT_NE(elide, nullptr);
    EXPECT_EQ(made->parentWidget(), &parent);
    EXPECT_EQ(elide->textElideMode(), Qt::ElideRight);
    EXPECT_TRUE(elide->text().isEmpty());
}

}  // namespace
}  // namespace UiToolkit
