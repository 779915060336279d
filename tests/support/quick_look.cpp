/*
 * Fills in the tooltips "quick look COM1" to "quick look COM9" without touching a port.
 */
#include "quick_look.h"

namespace sgpanel::test {

QStringList QuickPortLook() {
    QStringList tips;
    for (int n = 1; n <= 9; ++n) tips << QStringLiteral("quick look COM%1").arg(n);
    return tips;
}

}  // namespace sgpanel::test
