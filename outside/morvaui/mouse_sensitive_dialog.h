#pragma once

// The dialog in which the player chooses the mouse speed that applies while
// the game holds the pointer: a factor from 1 to 20, 10 being the desktop's
// usual speed. The factor scales the game's raw motion
// (getSensitiveFactorForSoft) and sets the X server's pointer acceleration
// (onSliderValueChanged); restoreMouseSensitive puts back the acceleration
// that was in force before the first change.
//
// Threads: GUI thread only.

#include <QDialog>

class QLabel;
class QSlider;

class MouseSensitiveDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr unsigned kMinFactor = 1;
    static constexpr unsigned kMaxFactor = 20;
    static constexpr unsigned kDefaultFactor = 10;

    explicit MouseSensitiveDialog(QWidget* parent = nullptr);
    ~MouseSensitiveDialog() override;  // restores the acceleration

    // Clamped to 1..20; 0 (never chosen) gives the default 10.
    void setSensitiveFactor(unsigned factor);
    unsigned getSensitiveFactor() const { return m_factor; }
    // The multiplier of raw motion: factor / 10.
    double getSensitiveFactorForSoft() const { return m_factor / 10.0; }

    // Runs the dialog modally: 1 when accepted, 0 otherwise.
    int doModal();

public slots:
    // Sets the X pointer acceleration to factor / 10 (the threshold stays),
    // keeping the previous setting the first time.
    void onSliderValueChanged(int factor);
    // Puts back the acceleration kept by onSliderValueChanged; nothing when
    // none was changed.
    void restoreMouseSensitive();

private:
    QSlider* m_slider = nullptr;
    QLabel* m_value = nullptr;
    unsigned m_factor = kDefaultFactor;
    bool m_saved = false;
    int m_savedNumerator = 0, m_savedDenominator = 1, m_savedThreshold = 0;
};
