// The suite's typeface with its fall-backs.
#include "widgets/suite_font.h"

#include <QStringList>

namespace ostrella {

// Builds a QFont that lists four families in order of preference, with a sans-serif style hint to
// guide the fallback when none of them is installed; the point size and weight come straight from
// the arguments.
QFont suiteFont(qreal pointSize, QFont::Weight weight) {
  QFont font;
  font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Sans Serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(pointSize);
  font.setWeight(weight);
  return font;
}

}  // namespace ostrella
