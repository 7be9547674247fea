// The typeface of the suite's windows.
#pragma once

#include <QFont>

namespace ostrella {

// Tahoma at `pointSize`, or the closest sans-serif face installed (DejaVu
// Sans on a stock Linux desktop), so a missing Tahoma never leaves a window
// in a serif or bitmap face.
QFont suiteFont(qreal pointSize, QFont::Weight weight = QFont::Normal);

}  // namespace ostrella
