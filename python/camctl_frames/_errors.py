# The error of whatever lies under a block's name, or its companion's, that cannot be read as one.
class BlockFormatError(ValueError):
    """What lies under a block's name or its companion's name cannot be read as a frame block: not
    a regular file (a FIFO, a directory, a symbolic link), empty, a companion truncated or of
    another format or version, a geometry that is no frame geometry or larger than the block, or a
    header whose frame number names no slot of the ring. The text gives the name and the reason.
    A ValueError, as every such refusal was before this type existed."""
