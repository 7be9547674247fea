// The program's pictures, compiled into it as Qt resources: a picture of
// resource type `type` and name `name` is the resource ":/<type>/<name>".
// No temporary files are written.
#pragma once

#include <QPixmap>
#include <QString>

namespace ostrella {

// Keeps the designed name: forms load their pictures through it.
class cLoadResPicture {
 public:
  // Returns the picture `name` of resource type `type` ("JPG"); a null
  // pixmap when the program has no such resource.
  static QPixmap LoadResPicture(const QString& name, const QString& type = QStringLiteral("JPG"));
};

}  // namespace ostrella
