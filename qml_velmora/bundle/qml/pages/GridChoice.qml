import QtQuick 2.15
import Velmora 1.0

// The server a page works with: the one "--proxy-address HOST:PORT" names
// (what it says about itself becomes the stored grid), else the stored
// grid, else the first configured one. "ready" is signalled once it is
// known; "failed" with the reason when the server cannot be asked.
QtObject {
    id: choice
    property string grid: ""
    property string address: ""
    signal ready()
    signal failed(string reason)

    function shown(value) { return value === undefined || value === null ? "" : "" + value }

    function start(actions) {
        address = shown(vorqState.get("config.skip_start.proxy-address"))
        if (address !== "") {
            actions.callHandler("server_address", {"connect": address}, function(r) {
                grid = shown(r.grid_conf)
                vorqState.log("server " + grid)
                choice.ready()
            }, function(e) {
                var reason = e && e.source ? e.source : shown(e)
                vorqState.log("server_address failed: " + reason)
                choice.failed(reason)
            })
            return
        }
        grid = Vorq.gridGet()
        var grids = vorqState.get("config.grids")
        if (grid === "" && grids)
            for (var k in grids) { grid = shown(grids[k].grid_conf); break }
        vorqState.log("server " + grid)
        ready()
    }
}
