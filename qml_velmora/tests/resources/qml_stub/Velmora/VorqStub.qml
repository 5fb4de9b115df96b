// Stands in for the application's module, so qmlscene takes the import.
import QtQml 2.0
QtObject {}
