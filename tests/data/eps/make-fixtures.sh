#!/usr/bin/env bash
# Makes the EPS read fixtures, each with Ghostscript's own rendering of it beside
# it as <name>.png (the expected pixels, on white, at 72 dpi, cropped to the
# bounding box).
#   hand.eps:        written here by hand, a known picture (see below)
#   gs-eps2write.eps: Ghostscript's eps2write device, from a PostScript drawing
#   magick.eps:      ImageMagick's EPS writer, from a generated picture
#   magick-dos.eps:  ImageMagick's EPT writer: a DOS-binary header, the
#                    PostScript section, then a TIFF preview
#   pdftops.eps:     Poppler's pdftops -eps, from a one-page PDF that
#                    Ghostscript's pdfwrite made
#   dos-box-past-section.eps: by hand, hand.eps's picture behind a DOS-binary
#                    header whose PostScript length stops before the trailer,
#                    which holds the only bounding box. Ghostscript and
#                    ImageMagick render its section as a whole page (they see
#                    no box there), so its picture is Ghostscript's rendering
#                    of the same program with the box in its header
# Run inside the build root from the source tree:
#   scripts/dev.sh run 'tests/data/eps/make-fixtures.sh'
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 40 x 24 point box whose lower-left corner is (10, 20): a blue field, a red
# 10 x 8 block in its lower-left corner, a green 20 x 4 bar along its top edge.
cat > hand.eps <<'PS'
%!PS-Adobe-3.0 EPSF-3.0
%%Creator: Pixo make-fixtures.sh (by hand)
%%BoundingBox: 10 20 50 44
%%EndComments
0 0 1 setrgbcolor 10 20 40 24 rectfill
1 0 0 setrgbcolor 10 20 10 8 rectfill
0 1 0 setrgbcolor 30 40 20 4 rectfill
showpage
%%EOF
PS

# Ghostscript decides the bounding box of what is drawn.
cat > "$tmp/drawing.ps" <<'PS'
%!PS
0.2 0.4 0.8 setrgbcolor 30 40 moveto 60 0 rlineto 0 30 rlineto -60 0 rlineto closepath fill
0.9 0.5 0.1 setrgbcolor 40 50 moveto 20 0 rlineto 0 10 rlineto -20 0 rlineto closepath fill
showpage
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=eps2write -sOutputFile=gs-eps2write.eps "$tmp/drawing.ps"

# 37 x 23 pixels at 72 dpi: one pixel per point.
magick -size 37x23 xc: -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '(i*j%7)/7' +channel \
    -depth 8 "$tmp/rgb.png"
magick "$tmp/rgb.png" -density 72 EPS:magick.eps
magick "$tmp/rgb.png" -density 72 EPT:magick-dos.eps

# A 50 x 30 point page: a green field with a red 20 x 10 block 5 points in.
cat > "$tmp/page.ps" <<'PS'
%!PS
0.1 0.6 0.3 setrgbcolor 0 0 50 30 rectfill
0.8 0.2 0.2 setrgbcolor 5 5 20 10 rectfill
showpage
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -dDEVICEWIDTHPOINTS=50 -dDEVICEHEIGHTPOINTS=30 -dFIXEDMEDIA \
    -sOutputFile="$tmp/page.pdf" "$tmp/page.ps"
pdftops -eps "$tmp/page.pdf" pdftops.eps

le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
cat > "$tmp/section.ps" <<'PS'
%!PS-Adobe-3.0 EPSF-3.0
%%Creator: Pixo make-fixtures.sh (by hand)
%%EndComments
0 0 1 setrgbcolor 10 20 40 24 rectfill
1 0 0 setrgbcolor 10 20 10 8 rectfill
0 1 0 setrgbcolor 30 40 20 4 rectfill
showpage
PS
printf '%%%%Trailer\n%%%%BoundingBox: 10 20 50 44\n%%%%EOF\n' > "$tmp/trailer.ps"
# Signature, PostScript offset 30 and length, no WMF or TIFF preview, no checksum.
{
    printf '\xc5\xd0\xd3\xc6'
    printf "$(le32 30)$(le32 "$(stat -c %s "$tmp/section.ps")")"
    printf "$(le32 0)$(le32 0)$(le32 0)$(le32 0)"
    printf '\xff\xff'
    cat "$tmp/section.ps" "$tmp/trailer.ps"
} > dos-box-past-section.eps

for eps in hand gs-eps2write magick magick-dos pdftops; do
    gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=png16m -sOutputFile="$eps.png" "$eps.eps"
done
{
    head -n 1 "$tmp/section.ps"
    sed -n 2p "$tmp/trailer.ps"
    tail -n +2 "$tmp/section.ps"
} > "$tmp/boxed.eps"
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -r72 -sDEVICE=png16m -sOutputFile=dos-box-past-section.png "$tmp/boxed.eps"
