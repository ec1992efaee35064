/*
 * Builds the shared font anew on each call, so callers may alter theirs.
 */
#include "core/laser/kpx_common.h"

QFont font_1() {
    QFont font;
    font.setPixelSize(12);
    return font;
}
