// The resource picture loader.
#include "widgets/cls_load_res_picture.h"

namespace ostrella {

QPixmap cLoadResPicture::LoadResPicture(const QString& name, const QString& type) {
  // The format comes from the data, so a "JPG" resource may hold a PNG.
  return QPixmap(QStringLiteral(":/%1/%2").arg(type, name));
}

}  // namespace ostrella
