// The package page with review, publishing, previews and links.
export { Package } from '../screens/package/Package';
