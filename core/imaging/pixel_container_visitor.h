// Double dispatch over the concrete container kinds; the client side overrides what it renders.
#pragma once

namespace vorna::imaging {

class IVulkanPixelContainer;
class VideoToolboxPixelContainer;
class PBOPixelContainer;
class GrabPixelContainer;
class GLXTexturePixelContainer;
class D3D11PixelContainer;
class CUDAPixelContainer;
class CodecPixelContainer;
namespace h264codec {
class AVFramePixelContainer;
}

// Every operation does nothing unless a visitor overrides it.
class IPixelContainerVisitor {
public:
    virtual ~IPixelContainerVisitor() = default;
    virtual void visit(IVulkanPixelContainer&) {}
    virtual void visit(VideoToolboxPixelContainer&) {}
    virtual void visit(PBOPixelContainer&) {}
    virtual void visit(GrabPixelContainer&) {}
    virtual void visit(GLXTexturePixelContainer&) {}
    virtual void visit(const D3D11PixelContainer&) {}
    virtual void visit(D3D11PixelContainer&) {}
    virtual void visit(CUDAPixelContainer&) {}
    virtual void visit(const CodecPixelContainer&) {}
    virtual void visit(CodecPixelContainer&) {}
    virtual void visit(const h264codec::AVFramePixelContainer&) {}
    virtual void visit(h264codec::AVFramePixelContainer&) {}
};

}  // namespace vorna::imaging
