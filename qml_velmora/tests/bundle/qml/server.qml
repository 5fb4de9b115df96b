import QtQuick 2.15

// The grid's server page: no window of its own.
Item {}
