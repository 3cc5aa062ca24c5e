# Reads one frame of an image file with Pillow and writes its pixels, top row first, converted
# to the mode asked for ("L" or "RGB"), to the output file. Prints the format, the file's own
# mode, the size and the number of frames.
import sys
from PIL import Image

path, frame, mode, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
image = Image.open(path)
frames = getattr(image, "n_frames", 1)
image.seek(frame)
print(image.format, image.mode, image.size[0], image.size[1], frames)
with open(out, "wb") as f:
    f.write(image.convert(mode).tobytes())
