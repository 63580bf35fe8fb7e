# Sourced by the make-gimp-fixtures.sh scripts. `gimp_batch DIR` runs the
# Python-Fu script on its standard input with GIMP's batch interpreter, in DIR,
# in GIMP's own root (gimp-root.sh), after the helpers below:
#   run(procedure, **arguments)  a PDB procedure with its arguments by name
#   pixel(x, y, w, h, alpha)     the test picture's colour at a point
#   fill(layer, w, h, alpha)     the test picture in a layer
gimp_batch() {
    local lib
    lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    { cat <<'PY'; cat; } | "$lib/gimp-root.sh" "cd '$1' && gimp-console-3.0 -i -n --batch-interpreter python-fu-eval -b - --quit"
from gi.repository import Gimp, Gegl, Gio

def run(procedure, **arguments):
    proc = Gimp.get_pdb().lookup_procedure(procedure)
    config = proc.create_config()
    for key, value in arguments.items():
        config.set_property(key.replace("_", "-"), value)
    return proc.run(config)

def pixel(x, y, w, h, alpha):
    # Gradients and a pattern; alpha rising from 0 at the left under varied colour.
    a = x / (w - 1) if alpha else 1.0
    return (x / w, y / h, ((x * y) % 7) / 7, a)

def fill(layer, w, h, alpha):
    color = Gegl.Color.new("black")
    for y in range(h):
        for x in range(w):
            color.set_rgba(*pixel(x, y, w, h, alpha))
            layer.set_pixel(x, y, color)
PY
}
